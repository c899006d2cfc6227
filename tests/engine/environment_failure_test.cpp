// When the machine refuses what a conversion needs (memory, the MD5 digest), that conversion
// fails with a message naming its source, and the process lives on to report it: a real
// quillmere-convert run with its address space limited, its threads refused or its crypto library
// configured without MD5, judged by how it ended and what it left behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/sanitizer.h"
#include "tests/support/sources.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tools.h"

namespace fs = std::filesystem;

namespace quillmere::testing {
namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// No partial output, nor the folder made for it, after a failure.
void expect_nothing_left(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        ADD_FAILURE() << "left behind: " << it->path();
}

class EnvironmentFailure : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        source_dir = new TempDir;
        // Readable by the unprivileged user the thread case runs as.
        fs::permissions(source_dir->path(), fs::perms::all);
        // A minute of stereo: its Stage 1 at 8fs needs about a gigabyte, its decoded source 40 MB.
        make_source(source_dir->path(), SourceRecipe("long.flac").seconds(60).volume(0.3));
        make_source(source_dir->path(), SourceRecipe("short.flac").volume(0.3));
    }
    static void TearDownTestSuite() { delete source_dir; }

    static ChildResult convert(const std::string& source, const fs::path& output, ChildOptions options = {}) {
        return run_child(QUILLMERE_CONVERT_BINARY, {"--lang", "en", (*source_dir / source).string(), output.string()},
                         options);
    }

    static inline TempDir* source_dir = nullptr;
};

// From too little address space for anything beyond the start-up to enough for the whole
// conversion: every run ends on its own, either converted or with a message naming the source.
TEST_F(EnvironmentFailure, TooLittleMemoryFailsTheConversionNotTheProcess) {
    QUILLMERE_SKIP_UNDER_TSAN("its shadow memory lies beyond any address-space limit the test could set");
    struct Case {
        std::uint64_t address_space_mib;
    };
    const Case cases[] = {{300}, {512}, {640}, {730}, {2048}};
    bool some_refused = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.address_space_mib) + " MiB");
        TempDir out;
        const ChildResult r = convert("long.flac", out / "album" / "long.flac", with_address_space(c.address_space_mib * mib));
        EXPECT_EQ(r.signal, 0) << r.err;
        if (r.exit_code == 0) continue;
        some_refused = true;
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("long.flac"), std::string::npos) << r.err;
        expect_nothing_left(out.path());
    }
    EXPECT_TRUE(some_refused) << "no limit was tight enough to refuse the conversion";
}

TEST_F(EnvironmentFailure, NoMD5FailsTheFlacOutputWithAMessage) {
    // The crypto library with only its null provider: no digest at all can be fetched.
    TempDir conf;
    const fs::path file = conf.write("openssl.cnf",
                                     "openssl_conf = openssl_init\n"
                                     "[openssl_init]\nproviders = provider_sect\n"
                                     "[provider_sect]\nnull = null_sect\n"
                                     "[null_sect]\nactivate = 1\n");
    TempDir out;
    const ChildResult r = convert("short.flac", out / "album" / "short.flac", with_env({"OPENSSL_CONF=" + file.string()}));
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("MD5 unavailable"), std::string::npos) << r.err;
    expect_nothing_left(out.path());
    // The other formats need no digest and still convert.
    const ChildResult wav = convert("short.flac", out / "album" / "short.wav", with_env({"OPENSSL_CONF=" + file.string()}));
    EXPECT_EQ(wav.exit_code, 0) << wav.err;
}

// A user who may not start one more thread: the thread pool's refusal ends the conversion with
// a message that names the source.
TEST_F(EnvironmentFailure, ThreadsThatCannotStartFailTheConversionWithAMessage) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user with a process limit";
    constexpr uid_t nobody = 65534;
    TempDir out;
    fs::permissions(out.path(), fs::perms::all);
    ChildOptions options;
    options.user = nobody;
    options.user_processes = 1;  // the process itself, no thread beside it
    for (const char* target : {"short.flac", "short.dsf"}) {
        SCOPED_TRACE(target);
        const ChildResult r = convert("short.flac", out / "album" / target, options);
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("converting"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("short.flac"), std::string::npos) << r.err;
        expect_nothing_left(out.path());
    }
}

}  // namespace
}  // namespace quillmere::testing
