// Disk-backed Stage 1: the same reconstruction as upsample_range, streamed into a private spill
// folder of raw doubles and read back in time order, for tracks whose intermediate does not fit
// in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/cancelled.h"
#include "common/error.h"
#include "common/posix.h"
#include "core/dsd.h"
#include "core/reconstruct.h"

namespace quillmere {

// Spill folders are named "quillmere-stufe1-{pid}-{n}" inside the chosen folder.
inline constexpr std::string_view spill_folder_prefix = "quillmere-stufe1-";

// What a spill was doing when it failed.
enum class SpillStep {
    CreateFolder,  // the spill folder
    CreateFile,    // a phase file of Stage 1
    Open,          // a file, to read it back or to append bits
    Write,
    Read,
    ShortRead,     // the file ended before all that was written was read back
};

// A spill that failed: the step, the folder or file, and the system's reason (none for
// ShortRead). The facts only; the engine words them for the user. An Error, so that a handler of
// errors sees it; its what() is the path alone.
class SpillError : public Error {
public:
    SpillError(SpillStep step, std::filesystem::path file, std::error_code code = {});

    SpillStep step;
    std::filesystem::path file;
    std::error_code code;
};

// One spilled range. Phase k of the reconstruction lies in file "k" of the folder, one
// machine-order binary64 per sample; the files are read round-robin through 1 MiB buffers, so a
// sample costs no system call and every read is checked once per block. Dropping the handle
// deletes the folder.
class Spilled {
public:
    Spilled(Spilled&& other) noexcept;
    Spilled& operator=(Spilled&& other) noexcept;
    Spilled(const Spilled&) = delete;
    Spilled& operator=(const Spilled&) = delete;
    ~Spilled();

    // The next sample of the range in time order; 0.0 once all have been handed out. Throws
    // SpillError when its file cannot be read or ends early: a hole in the intermediate must fail the
    // conversion, never turn into silence.
    double sample() {
        if (position_ >= count_) return 0.0;
        Reader& r = readers_[next_];
        if (r.at == r.end) refill(next_);
        ++position_;
        if (++next_ == readers_.size()) next_ = 0;
        return r.buffer[r.at++];
    }

    // Fills `out` with the next samples, as sample() would one by one.
    void read(std::span<double> out) {
        for (auto& v : out) v = sample();
    }

    std::uint64_t count() const { return count_; }
    std::uint64_t position() const { return position_; }
    // The largest magnitude of the range, by the rule of peak_of, taken while it was written.
    double peak() const { return peak_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    struct Reader {
        Fd fd;
        std::unique_ptr<double[]> buffer;
        std::size_t at = 0, end = 0;  // the unread samples of the buffer
        std::uint64_t left = 0;       // samples still in the file
    };

    Spilled(std::vector<Reader> readers, std::filesystem::path folder, std::uint64_t count, double peak);
    void refill(std::size_t index);
    void release() noexcept;

    friend Spilled upsample_range_to_disk(std::span<const double>, const ReconstructParams&, std::uint64_t,
                                          std::uint64_t, const std::filesystem::path&, StopView);

    std::vector<Reader> readers_;
    std::filesystem::path folder_;
    std::uint64_t count_ = 0;
    double peak_ = 0.0;
    std::uint64_t position_ = 0;
    std::size_t next_ = 0;  // position mod number of readers
};

// The packed 1-bit output of a DSD conversion whose Stage 1 is spilled: each channel's bits go
// to file "bits-{channel}" of a new spill folder as the modulator makes them, and come back block
// by block for the DSF writer, so no channel's bits are held in memory beyond a 64 KiB buffer. Of the
// bytes appended, only the `kept` ones stay (a gapless album track keeps only its own part).
// Dropping the handle deletes the folder.
class SpilledBits {
public:
    SpilledBits(const std::filesystem::path& folder, std::size_t channels, KeptBits kept);
    SpilledBits(const SpilledBits&) = delete;
    SpilledBits& operator=(const SpilledBits&) = delete;
    ~SpilledBits();

    // The next bytes of `channel`; the channels are written one after the other.
    void append(std::size_t channel, std::span<const std::uint8_t> bytes);
    // Writes out what `channel` still buffers and closes its file; fails when it holds fewer
    // bytes than it should keep.
    void finish(std::size_t channel);
    // Fills `out` with the next kept bytes of `channel`, reading its file in order from the start.
    void read(std::size_t channel, std::span<std::uint8_t> out);

    std::uint64_t kept_bytes() const { return kept_.bytes(); }
    const std::filesystem::path& folder() const { return folder_; }

private:
    struct File;
    std::filesystem::path file(std::size_t channel) const;
    void flush(std::size_t channel);

    std::filesystem::path folder_;
    KeptBits kept_;
    std::vector<std::unique_ptr<File>> files_;
};

// Output samples start..start+count−1 of the reconstruction, kept in a new spill folder inside
// `folder`. Fails with a SpillError when the folder or its files cannot be created, written or
// reopened, and with Cancelled when `cancel` asked it to stop; the spill folder is then removed.
Spilled upsample_range_to_disk(std::span<const double> input, const ReconstructParams& params, std::uint64_t start,
                               std::uint64_t count, const std::filesystem::path& folder, StopView cancel);

// Deletes every spill folder in `folder` (a symbolic link by that name is removed, not followed;
// other files by that name are left alone) and returns how many were removed. A folder whose name
// `spare` accepts is kept (its conversion still runs); without it every spill folder found counts
// as left over.
std::uint64_t remove_stale_spills(const std::filesystem::path& folder,
                                  const std::function<bool(std::string_view name)>& spare = {});

}  // namespace quillmere
