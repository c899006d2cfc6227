#include "core/spilled.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/check.h"
#include "common/files.h"
#include "common/text.h"

#include <fmt/format.h>

namespace quillmere {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t buffer_bytes = 1 << 20;  // per spill file, for writing and for reading
constexpr std::size_t buffer_samples = buffer_bytes / sizeof(double);
// Per bit file: small, since a whole channel's bits are what must not be held.
constexpr std::size_t bits_buffer_bytes = 64 << 10;

// Numbers the spill folders of this process, so concurrent calls never share one.
std::atomic<std::uint64_t> spill_counter{0};


// Removes the spill folder when a call fails; released once the Spilled owns the folder.
class FolderGuard {
public:
    explicit FolderGuard(fs::path folder) : folder_(std::move(folder)) {}
    ~FolderGuard() {
        if (armed_) {
            std::error_code ec;
            fs::remove_all(folder_, ec);
        }
    }
    void release() { armed_ = false; }

private:
    fs::path folder_;
    bool armed_ = true;
};

// One buffered writer per phase file. Runs of different files may come from two threads at once;
// the first error is kept and every later sample ignored, so a full disk costs no further system
// calls.
class PhaseWriters {
public:
    PhaseWriters(const fs::path& folder, std::uint64_t files) : folder_(folder), files_(files) {
        for (std::uint64_t k = 0; k < files; ++k) {
            auto path = file(k);
            files_[k].fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            if (!files_[k].fd) throw SpillError(SpillStep::CreateFile, path, last_error());
        }
    }
    PhaseWriters(const PhaseWriters&) = delete;
    PhaseWriters& operator=(const PhaseWriters&) = delete;

    // Appends the run's values to file k and returns their largest magnitude (by the rule of
    // peak_of), taken while they are copied.
    double put(std::uint64_t k, const PhaseRun& run) {
        if (failed()) return 0.0;
        auto& f = files_[k];
        // Left uninitialised: every slot is written before it is flushed. (Not
        // make_unique_for_overwrite, which libc++ 14 lacks.)
        if (!f.buffer) f.buffer.reset(new double[buffer_samples]);
        double peak = 0.0;
        for (std::uint64_t i = 0; i < run.count;) {
            const std::uint64_t n = std::min<std::uint64_t>(run.count - i, buffer_samples - f.used);
            peak = std::max(peak, copy_run(run, i, n, f.buffer.get() + f.used));
            f.used += n;
            i += n;
            if (f.used == buffer_samples) {
                flush(k);
                if (failed()) return peak;
            }
        }
        return peak;
    }

    bool failed() const { return failed_flag_.load(std::memory_order_relaxed); }
    [[noreturn]] void fail() const { throw SpillError(SpillStep::Write, file(failed_->first), failed_->second); }

    // Writes what is buffered and closes every file; fails with the first error. Only once no
    // run is being put any more.
    void finish() {
        for (std::uint64_t k = 0; k < files_.size() && !failed(); ++k) flush(k);
        for (std::uint64_t k = 0; k < files_.size(); ++k)
            if (const std::error_code code = files_[k].fd.close()) record(k, code);
        if (failed()) fail();
    }

private:
    struct File {
        Fd fd;
        std::unique_ptr<double[]> buffer;
        std::size_t used = 0;
    };

    fs::path file(std::uint64_t k) const { return folder_ / std::to_string(k); }

    void record(std::uint64_t k, std::error_code cause) {
        const std::lock_guard lock(failure_lock_);
        if (!failed_) failed_.emplace(k, cause);
        failed_flag_.store(true, std::memory_order_relaxed);
    }

    void flush(std::uint64_t k) {
        auto& f = files_[k];
        if (const std::error_code ec = write_all(f.fd.get(), f.buffer.get(), f.used * sizeof(double))) {
            record(k, ec);
            return;
        }
        f.used = 0;
    }

    fs::path folder_;
    std::vector<File> files_;
    std::mutex failure_lock_;
    std::atomic<bool> failed_flag_{false};
    std::optional<std::pair<std::uint64_t, std::error_code>> failed_;  // file and cause of the first error
};

// A new spill folder inside `folder`, named so that remove_stale_spills finds it after a crash.
fs::path make_spill_folder(const fs::path& folder) {
    const auto spill = folder / fmt::format("{}{}-{}", spill_folder_prefix, ::getpid(), spill_counter.fetch_add(1));
    std::error_code ec;
    fs::create_directories(spill, ec);
    if (ec) throw SpillError(SpillStep::CreateFolder, spill, ec);
    return spill;
}

Fd open_or_fail(const fs::path& file, int flags) {
    Fd fd(::open(file.c_str(), flags | O_CLOEXEC, 0666));
    if (!fd) throw SpillError(SpillStep::Open, file, last_error());
    return fd;
}

// Reads exactly out.size() bytes; a file that ends early is a hole in the intermediate.
void read_exactly(int fd, const fs::path& file, std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SpillError(SpillStep::Read, file, last_error());
        if (n == 0) throw SpillError(SpillStep::ShortRead, file);
        got += static_cast<std::size_t>(n);
    }
}

// Samples of the range r = n − start that fall into file k = r mod d.
std::uint64_t samples_in_file(std::uint64_t count, std::uint64_t d, std::uint64_t k) {
    return k < count ? (count - k + d - 1) / d : 0;
}

}  // namespace

SpillError::SpillError(SpillStep step, std::filesystem::path file, std::error_code code)
    : Error(path_text(file)), step(step), file(std::move(file)), code(code) {}

Spilled::Spilled(std::vector<Reader> readers, std::filesystem::path folder, std::uint64_t count, double peak)
    : readers_(std::move(readers)), folder_(std::move(folder)), count_(count), peak_(peak) {}

Spilled::Spilled(Spilled&& other) noexcept
    : readers_(std::move(other.readers_)), folder_(std::exchange(other.folder_, {})),
      count_(std::exchange(other.count_, 0)), peak_(std::exchange(other.peak_, 0.0)),
      position_(std::exchange(other.position_, 0)), next_(std::exchange(other.next_, 0)) {}

Spilled& Spilled::operator=(Spilled&& other) noexcept {
    if (this != &other) {
        release();
        readers_ = std::move(other.readers_);
        folder_ = std::exchange(other.folder_, {});
        count_ = std::exchange(other.count_, 0);
        peak_ = std::exchange(other.peak_, 0.0);
        position_ = std::exchange(other.position_, 0);
        next_ = std::exchange(other.next_, 0);
    }
    return *this;
}

Spilled::~Spilled() { release(); }

void Spilled::release() noexcept {
    readers_.clear();
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        folder_.clear();
    }
}

void Spilled::refill(std::size_t index) {
    Reader& r = readers_[index];
    if (!r.buffer) r.buffer.reset(new double[buffer_samples]);  // uninitialised, as above
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_samples, r.left));
    read_exactly(r.fd.get(), folder_ / std::to_string(index), reinterpret_cast<std::uint8_t*>(r.buffer.get()),
                 want * sizeof(double));
    r.at = 0;
    r.end = want;
    r.left -= want;
}

// --- SpilledBits ---------------------------------------------------------------------------------

struct SpilledBits::File {
    Fd fd;
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t used = 0;     // buffered bytes not yet written, or read and not yet handed out
    std::size_t filled = 0;   // while reading: valid bytes in the buffer
    std::uint64_t seen = 0;   // bytes appended so far, dropped ones included
    std::uint64_t kept = 0;   // bytes written to the file
    std::uint64_t loaded = 0; // bytes read back from the file
    bool reading = false;
};

SpilledBits::SpilledBits(const fs::path& folder, std::size_t channels, KeptBits kept)
    : folder_(make_spill_folder(folder)), kept_(kept) {
    FolderGuard guard(folder_);
    for (std::size_t c = 0; c < channels; ++c) {
        auto f = std::make_unique<File>();
        f->fd = open_or_fail(file(c), O_WRONLY | O_CREAT | O_TRUNC);
        f->buffer.reset(new std::uint8_t[bits_buffer_bytes]);  // uninitialised: filled before use
        files_.push_back(std::move(f));
    }
    guard.release();
}

SpilledBits::~SpilledBits() {
    files_.clear();
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

fs::path SpilledBits::file(std::size_t channel) const { return folder_ / fmt::format("bits-{}", channel); }

void SpilledBits::flush(std::size_t channel) {
    File& f = *files_[channel];
    if (const std::error_code ec = write_all(f.fd.get(), f.buffer.get(), f.used))
        throw SpillError(SpillStep::Write, file(channel), ec);
    f.kept += f.used;
    f.used = 0;
}

void SpilledBits::append(std::size_t channel, std::span<const std::uint8_t> bytes) {
    File& f = *files_[channel];
    check(!f.reading, "bits appended after the channel was finished");
    const KeptBits::Part part = kept_.part_of(f.seen, bytes);
    for (std::size_t done = 0; done < part.bytes.size();) {
        if (f.used == bits_buffer_bytes) flush(channel);
        const std::size_t n = std::min(part.bytes.size() - done, bits_buffer_bytes - f.used);
        std::memcpy(f.buffer.get() + f.used, part.bytes.data() + done, n);
        f.used += n;
        done += n;
        if (part.at + done == kept_.bytes()) f.buffer[f.used - 1] &= kept_.last_byte_mask();
    }
    f.seen += bytes.size();
}

void SpilledBits::finish(std::size_t channel) {
    File& f = *files_[channel];
    flush(channel);
    check(f.kept == kept_bytes(), "fewer bits appended than kept");
    if (const std::error_code ec = f.fd.close()) throw SpillError(SpillStep::Write, file(channel), ec);
    f.fd = open_or_fail(file(channel), O_RDONLY);
    f.reading = true;
    f.used = f.filled = 0;
}

void SpilledBits::read(std::size_t channel, std::span<std::uint8_t> out) {
    File& f = *files_[channel];
    check(f.reading, "bits read before the channel was finished");
    for (std::size_t done = 0; done < out.size();) {
        if (f.used == f.filled) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bits_buffer_bytes, f.kept - f.loaded));
            check(want > 0, "more bits read than kept");
            read_exactly(f.fd.get(), file(channel), f.buffer.get(), want);
            f.loaded += want;
            f.used = 0;
            f.filled = want;
        }
        const std::size_t n = std::min(out.size() - done, f.filled - f.used);
        std::memcpy(out.data() + done, f.buffer.get() + f.used, n);
        f.used += n;
        done += n;
    }
}

Spilled upsample_range_to_disk(std::span<const double> input, const ReconstructParams& params, std::uint64_t start,
                               std::uint64_t count, const std::filesystem::path& folder, StopView cancel) {
    const auto z = reconstruct_sizes(input.size(), params);
    check(count <= z.out_len && start <= z.out_len - count, "range outside the output");
    const std::uint64_t d = z.d;

    const fs::path spill = make_spill_folder(folder);
    FolderGuard guard(spill);
    double peak = 0.0;
    std::mutex peak_lock;

    {
        PhaseWriters writers(spill, d);
        // A run is one output phase (or, at the same rate, everything in time order): all its
        // samples in the range go to the same file. Runs come from up to two threads at once.
        auto store = [&](const PhaseRun& run) {
            // The first sample of the run at or after `start`, and how many fall in the range.
            const std::uint64_t skip = run.first >= start ? 0 : (start - run.first + run.step - 1) / run.step;
            if (skip >= run.count) return;
            const std::uint64_t n0 = run.first + skip * run.step;
            if (n0 - start >= count) return;
            const PhaseRun in_range{n0, run.step, std::min(run.count - skip, (start + count - n0 + run.step - 1) / run.step),
                                    run.values + skip * run.stride, run.stride};
            const double run_peak = writers.put((n0 - start) % d, in_range);
            const std::lock_guard lock(peak_lock);
            peak = std::max(peak, run_peak);
        };
        reconstruct_runs(input, params, store, cancel);
        if (writers.failed()) writers.fail();
        if (cancel.stop_requested()) throw Cancelled();
        writers.finish();
    }

    std::vector<Spilled::Reader> readers(d);
    for (std::uint64_t k = 0; k < d; ++k) {
        const auto file = spill / std::to_string(k);
        readers[k].fd = open_or_fail(file, O_RDONLY);
        readers[k].left = samples_in_file(count, d, k);
    }
    guard.release();
    return Spilled(std::move(readers), spill, count, peak);
}

std::uint64_t remove_stale_spills(const std::filesystem::path& folder,
                                  const std::function<bool(std::string_view name)>& spare) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::uint64_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = lossy_utf8(it->path().filename().native());
        if (!name.starts_with(spill_folder_prefix) || (spare && spare(name))) continue;
        std::error_code entry_ec;
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec) continue;
        if (fs::is_symlink(status)) {
            if (fs::remove(it->path(), entry_ec)) ++removed;
        } else if (fs::is_directory(status)) {
            fs::remove_all(it->path(), entry_ec);
            if (!entry_ec) ++removed;
        }
    }
    return removed;
}

}  // namespace quillmere
