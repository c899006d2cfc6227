/*
 * Exercises spilling to disk. upsample_range_to_disk writes a range of upsampled samples into
 * numbered files in a new folder. Its Spilled handle reads them back one sample at a time, and the
 * folder is removed when the last handle that owns it is destroyed. SpilledBits stores per-channel
 * byte streams trimmed to a skip and a bit count, and remove_stale_spills sweeps folders whose
 * names match. The failure tests use cancellation, an uncreatable parent, a file-size limit and
 * truncated files, then check the reported SpillError step, file and system code, and what is left
 * on disk.
 */
#include "common/stop.h"
#include "core/spilled.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/signals.h"
#include "tests/support/temp_dir.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;

using testing::noise;

std::vector<double> doubles_of(const std::string& bytes) {
    // Reads the bytes as native doubles; the integer division drops any trailing partial double.
    std::vector<double> out(bytes.size() / sizeof(double));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
    return out;
}

std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> out;
    // Only the direct entries are listed; callers count them or check each one, so their order
    // does not matter.
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    return out;
}

// The spill failure `f` throws, if it throws one.
template <typename F>
std::optional<SpillError> spill_failure_of(F&& f) {
    // Only SpillError is caught, so any other exception still reaches the test and fails it.
    try {
        f();
    } catch (const SpillError& e) {
        return e;
    }
    return std::nullopt;
}

// Bitwise equality, so that even the sign of a zero counts.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The expected number of spill files; the round-trip test uses it as the stride between one file's
// samples.
struct SpillCase {
    const char* name;
    std::uint32_t target;
    std::uint64_t start, tail;  // the range leaves `tail` samples at the end
    std::uint64_t files;
};

TEST(UpsampleRangeToDisk, ReadsBackWhatUpsampleRangeComputes) {
    // With start and tail both 0, the 48000 case covers the whole output.
    const SpillCase cases[] = {
        {"d = 64, start = 5", 352800, 5, 7, 64},
        {"same rate: one file in order", 44100, 3, 2, 1},
        {"44100 -> 48000", 48000, 0, 0, 64},
    };
    TempDir dir;
    const auto x = noise(4410, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = ReconstructParams::make(44100, c.target, FilterShape::nyquist());
        const auto z = reconstruct_sizes(x.size(), p);
        // For the first case this is out_len − 5 − 7 samples.
        const std::uint64_t count = z.out_len - c.start - c.tail;
        const auto expected = upsample_range(x, p, c.start, count);

        auto spilled = upsample_range_to_disk(x, p, c.start, count, dir.path(), {});
        const auto folder = spilled.folder();
        EXPECT_EQ(folder.parent_path(), dir.path());
        // The folder name is expected to carry the process id after the prefix.
        EXPECT_TRUE(folder.filename().string().starts_with("quillmere-stufe1-" + std::to_string(getpid()) + "-"));
        ASSERT_EQ(entries(folder).size(), c.files);

        // File k holds the relative samples k, k+d, k+2d, … in order.
        for (std::uint64_t k : {std::uint64_t{0}, std::min<std::uint64_t>(1, c.files - 1), c.files - 1}) {
            const auto stored = doubles_of(read_file(folder / std::to_string(k)));
            std::vector<double> wanted;
            // With 64 files, file 1 must hold relative samples 1, 65, 129, and so on.
            for (std::uint64_t r = k; r < count; r += c.files) wanted.push_back(expected[r]);
            ASSERT_EQ(stored.size(), wanted.size()) << "file " << k;
            for (std::size_t i = 0; i < wanted.size(); ++i) ASSERT_TRUE(same_bits(stored[i], wanted[i])) << k << "/" << i;
        }

        // Each sample() call advances the position by one; after count calls the position equals
        // count, and further calls give 0.0.
        for (std::uint64_t i = 0; i < count; ++i) ASSERT_TRUE(same_bits(spilled.sample(), expected[i])) << i;
        EXPECT_EQ(spilled.position(), count);
        EXPECT_EQ(spilled.sample(), 0.0) << "past the end";
        EXPECT_EQ(spilled.sample(), 0.0);

        // Moving the handle must leave the folder in place; only the handle that holds it last
        // removes it.
        Spilled moved = std::move(spilled);
        EXPECT_TRUE(fs::exists(folder)) << "moving keeps the folder";
        { Spilled gone = std::move(moved); }
        EXPECT_FALSE(fs::exists(folder)) << "dropping the handle removes the folder";
    }
}

TEST(UpsampleRangeToDisk, EmptyRangeStillCreatesTheFiles) {
    TempDir dir;
    const auto x = noise(100, 1);
    // Start 10 with count 0: the 64 files are still created, all empty, and sample() gives
    // silence.
    auto spilled = upsample_range_to_disk(x, ReconstructParams::make(44100, 352800, FilterShape::nyquist()), 10, 0,
                                          dir.path(), {});
    auto files = entries(spilled.folder());
    EXPECT_EQ(files.size(), 64u);
    for (const auto& f : files) EXPECT_EQ(fs::file_size(f), 0u) << f;
    EXPECT_EQ(spilled.sample(), 0.0);
}

TEST(UpsampleRangeToDisk, FailuresRemoveTheSpillFolder) {
    const auto x = noise(8820, 2);
    auto p = ReconstructParams::make(44100, 352800, FilterShape::nyquist());
    const auto z = reconstruct_sizes(x.size(), p);

    TempDir dir;
    StopSource stopped;
    // The stop is requested before the call, so the spill must throw Cancelled and leave nothing
    // behind in dir.
    stopped.request_stop();
    const StopToken token = stopped.get_token();
    try {
        upsample_range_to_disk(x, p, 0, z.out_len, dir.path(), token);
        FAIL() << "a cancelled spill must fail";
    } catch (const Cancelled&) {
    }
    EXPECT_TRUE(entries(dir.path()).empty());

    // A parent that is a file: the folder cannot be created.
    auto file = dir.write("not-a-folder", "x");
    // The parent of the target is a regular file, so creating the spill folder cannot succeed.
    EXPECT_THROW(upsample_range_to_disk(x, p, 0, z.out_len, file / "sub", {}), Error);

    // A full disk, played by a file-size limit: every file exceeds it, so writing fails.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    // SIGXFSZ is ignored, so a write past the limit fails with an error instead of killing the
    // test process.
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // Only the soft limit is lowered, to 4096 bytes.
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    auto failure = spill_failure_of([&] { upsample_range_to_disk(x, p, 0, z.out_len, dir.path(), {}); });
    // The limit and the signal handler are restored before any assertion, because a failing ASSERT
    // returns early and would leave them in force.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, SpillStep::Write);
    EXPECT_TRUE(failure->code) << "the system's reason travels with it";
    // The failing file lies inside a folder whose name starts with spill_folder_prefix.
    EXPECT_TRUE(failure->file.parent_path().filename().string().starts_with(spill_folder_prefix)) << failure->file;
    // The spill folder from the failed write must be gone; only not-a-folder remains.
    EXPECT_EQ(entries(dir.path()).size(), 1u) << "only the file made above is left";
}

TEST(SpilledSample, AFileShorterThanWrittenFailsInsteadOfGivingSilence) {
    struct Case {
        const char* name;
        std::uint64_t file;
        // Byte length the file is cut to: 8 keeps exactly one double, and 20 keeps two and a half.
        std::uintmax_t keep_bytes;
    };
    const Case cases[] = {
        {"first file emptied", 0, 0},
        {"file 3 cut after one sample", 3, 8},
        {"last file cut mid-sample", 63, 20},
    };
    const auto x = noise(4410, 9);
    auto p = ReconstructParams::make(44100, 352800, FilterShape::nyquist());
    const auto z = reconstruct_sizes(x.size(), p);
    const auto expected = upsample_range(x, p, 0, z.out_len);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own TempDir, so one case's spill cannot affect another.
        TempDir dir;
        auto spilled = upsample_range_to_disk(x, p, 0, z.out_len, dir.path(), {});
        const fs::path cut = spilled.folder() / std::to_string(c.file);
        fs::resize_file(cut, c.keep_bytes);
        std::uint64_t delivered = 0;
        const auto failure = spill_failure_of([&] {
            // delivered counts the samples that matched before sample() threw.
            for (; delivered < z.out_len; ++delivered)
                ASSERT_TRUE(same_bits(spilled.sample(), expected[delivered])) << delivered;
        });
        EXPECT_LT(delivered, z.out_len);
        // Sample i comes from file i mod 64, so the first read of cut file k happens at delivered
        // == k. File 3 still holds one sample but fails there too, because the whole block read
        // comes up short.
        EXPECT_EQ(delivered, c.file) << "the block read of the cut file fails at its first sample";
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->step, SpillStep::ShortRead);
        EXPECT_EQ(failure->file, cut);
        // A short read carries no system error code.
        EXPECT_FALSE(failure->code);
    }
}

// Bytes 0, 1, 2, … (mod 251, so no two neighbours repeat a pattern).
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
    return out;
}

TEST(SpilledBits, KeepsTheOwnPartOfEachChannelAndGivesItBackInOrder) {
    struct Case {
        const char* name;
        std::uint64_t skip, keep_bits;
        std::size_t piece;  // bytes per append
    };
    // Several 64 KiB buffers, so refills and flushes fall inside the pieces.
    constexpr std::size_t total = (std::size_t{1} << 18) + 5000;
    const Case cases[] = {
        {"all of it, whole bytes", 0, 8 * total, 512},
        {"lead-in cut off, last byte cut to 3 bits", 1000, 8 * (total - 3000) + 3, 512},
        {"the cut inside a piece of odd length", 777, 8 * 70'000 + 7, 333},
        {"a single bit", 5, 1, 4096},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::uint8_t>> data{counting_bytes(total), counting_bytes(total)};
        // Channel 1 is reversed, so the two channels differ and any mixing of them would show.
        std::reverse(data[1].begin(), data[1].end());
        fs::path folder;
        {
            // The spill lives under dir, has two channels, and keeps c.keep_bits bits after
            // skipping c.skip bytes.
            SpilledBits bits(dir.path(), 2, {c.skip, c.keep_bits});
            folder = bits.folder();
            EXPECT_TRUE(fs::path(folder.filename()).string().starts_with(spill_folder_prefix));
            for (std::size_t ch = 0; ch < 2; ++ch) {
                for (std::size_t at = 0; at < total; at += c.piece)
                    bits.append(ch, std::span(data[ch]).subspan(at, std::min(c.piece, total - at)));
                // Channel 0 is finished before channel 1 is appended, so the channels are written
                // one after the other, not interleaved.
                bits.finish(ch);
            }
            // Bits are rounded up to bytes: 1 bit gives 1 byte, and 8 × 70000 + 7 bits give 70001
            // bytes.
            const std::size_t kept = (c.keep_bits + 7) / 8;
            ASSERT_EQ(bits.kept_bytes(), kept);
            for (std::size_t ch = 0; ch < 2; ++ch) {
                std::vector<std::uint8_t> expected(data[ch].begin() + static_cast<std::ptrdiff_t>(c.skip),
                                                   data[ch].begin() + static_cast<std::ptrdiff_t>(c.skip + kept));
                // In a partial last byte only the low bits are expected: 3 bits keep the mask
                // 0b111.
                if (c.keep_bits % 8 != 0) expected.back() &= static_cast<std::uint8_t>((1u << (c.keep_bits % 8)) - 1);
                // Read back in DSF-sized blocks, the last one short.
                std::vector<std::uint8_t> got(kept);
                for (std::size_t at = 0; at < kept; at += 4096)
                    bits.read(ch, std::span(got).subspan(at, std::min<std::size_t>(4096, kept - at)));
                EXPECT_TRUE(got == expected) << "channel " << ch;
            }
        }
        // Leaving the scope destroys bits, which must remove its folder.
        EXPECT_FALSE(fs::exists(folder));
    }
}

TEST(SpilledBits, FailuresNameTheFileAndLeaveNoFolder) {
    TempDir dir;
    auto file = dir.write("not-a-folder", "x");
    // A temporary is constructed and destroyed inside the lambda; creating file/sub fails because
    // its parent is a regular file.
    auto failure = spill_failure_of([&] { SpilledBits(file / "sub", 2, {0, 64}); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, SpillStep::CreateFolder);
    // The reported file's parent is the folder it tried to create, i.e. the file sits inside
    // file/sub.
    EXPECT_EQ(failure->file.parent_path(), file / "sub");
    EXPECT_TRUE(failure->code);

    // A bit file cut short after it was written: reading it back fails instead of giving silence.
    SpilledBits bits(dir.path(), 1, {0, 8 * 3000});
    bits.append(0, counting_bytes(3000));
    bits.finish(0);
    // The file is cut to 1000 bytes, so the 3000-byte read comes up short.
    fs::resize_file(bits.folder() / "bits-0", 1000);
    std::vector<std::uint8_t> out(3000);
    failure = spill_failure_of([&] { bits.read(0, out); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, SpillStep::ShortRead);
    EXPECT_EQ(failure->file, bits.folder() / "bits-0");
}

TEST(RemoveStaleSpills, RemovesSpillFoldersAndLinksOnly) {
    TempDir dir, outside;
    outside.write("keep/data", "precious");
    struct Entry {
        const char* name;
        enum { Folder, File, Link } kind;
        bool removed;
    };
    const Entry table[] = {
        {"quillmere-stufe1-123-0", Entry::Folder, true},
        {"quillmere-stufe1-", Entry::Folder, true},
        {"quillmere-stufe1-link", Entry::Link, true},
        {"quillmere-stufe1-9-9", Entry::File, false},
        {"quillmere-stufe2-1-1", Entry::Folder, false},
        {"music", Entry::Folder, false},
    };
    for (const auto& e : table) {
        if (e.kind == Entry::Folder) dir.write(std::string(e.name) + "/0", "12345678");
        if (e.kind == Entry::File) dir.write(e.name, "x");
        // The link points at a directory outside dir that holds data which must not be deleted.
        if (e.kind == Entry::Link) fs::create_directory_symlink(outside / "keep", dir / e.name);
    }
    EXPECT_EQ(remove_stale_spills(dir.path()), 3u);
    for (const auto& e : table) {
        SCOPED_TRACE(e.name);
        // symlink_status examines the link itself rather than its target, so a removed link really
        // reads as absent.
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / e.name)), !e.removed);
    }
    EXPECT_EQ(read_file(outside / "keep/data"), "precious") << "a link is not followed";
    // A missing folder yields 0 rather than an error.
    EXPECT_EQ(remove_stale_spills(dir / "missing"), 0u);
}

TEST(RemoveStaleSpills, TakesTheFolderOfARunningSpillToo) {
    // The sweep checks neither process id nor age: it runs before any job of this process.
    TempDir dir;
    const auto x = noise(441, 4);
    auto spilled = upsample_range_to_disk(x, ReconstructParams::make(44100, 48000, FilterShape::nyquist()), 0, 100,
                                          dir.path(), {});
    // The folder of a live Spilled handle counts as stale too and is swept.
    EXPECT_EQ(remove_stale_spills(dir.path()), 1u);
    EXPECT_FALSE(fs::exists(spilled.folder()));
}

}  // namespace
}  // namespace quillmere
