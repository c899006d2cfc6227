// A local process racing the service's deletes: it swaps a folder inside the target with a link to
// a folder outside (renameat2 with RENAME_EXCHANGE, as fast as it can) while deletes of that folder
// and of a file in it arrive. A delete that checked the path and then removed by path text once
// reached through the swapped link; the outside folder must come through untouched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include <httplib.h>

#include "common/json.h"
#include "common/lang.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"
#include "support/running_service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quillmere {
namespace {

#if defined(__linux__) && defined(SYS_renameat2)

// As long as the race runs: long enough for the swap to land between a check and a removal many
// times over.
constexpr auto race_length = 30s;
constexpr unsigned exchange_both = 2;  // RENAME_EXCHANGE of <linux/fs.h>

std::set<fs::path> everything_below(const fs::path& folder) {
    std::set<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) found.insert(entry.path());
    return found;
}

TEST(DeleteRace, AFolderSwappedForALinkNeverLeadsADeleteOutside) {
    testing::TempDir dir;
    set_display_language(Language::En);
    const fs::path out = dir / "out";
    const fs::path outside = dir / "outside";
    // What a delete would take, were it to reach the outside folder: results, a picture, the
    // sentinel, and the same names one folder further down.
    for (const char* name : {"sentinel.flac", "01.flac", "cover.jpg", "Inner/02.flac"}) dir.write("outside/" + std::string(name), "x");
    for (const char* name : {"01.flac", "cover.jpg", "notes.txt", "Inner/02.flac"}) dir.write("out/Album/" + std::string(name), "x");
    fs::create_directory_symlink(outside, out / "Swap");
    const std::set<fs::path> before = everything_below(outside);

    fs::create_directories(dir / "lib");
    auto state = std::make_shared<ServiceState>(dir / "setup.json", "host", SetupState{}, Settings{}, false);
    quillmere::Setup setup;
    setup.libraries = {(dir / "lib").string()};
    setup.output = out.string();
    apply_setup(*state, setup);
    testing::RunningService service(state);

    std::atomic<bool> racing{true};
    std::atomic<std::uint64_t> swaps{0};
    std::thread swapper([&] {
        const std::string album = (out / "Album").string();
        const std::string swap = (out / "Swap").string();
        while (racing.load(std::memory_order_relaxed))
            if (::syscall(SYS_renameat2, AT_FDCWD, album.c_str(), AT_FDCWD, swap.c_str(), exchange_both) == 0) ++swaps;
    });

    httplib::Client client("127.0.0.1", service.port());
    const std::string targets[] = {
        Json{{"path", (out / "Album").string()}}.dump(),
        Json{{"path", (out / "Album/sentinel.flac").string()}}.dump(),
        Json{{"path", (out / "Album/Inner").string()}}.dump(),
    };
    std::uint64_t deletes = 0;
    std::uint64_t answered = 0;
    const auto until = std::chrono::steady_clock::now() + race_length;
    while (std::chrono::steady_clock::now() < until) {
        const auto res = client.Post("/api/output/delete", targets[deletes % std::size(targets)], "application/json");
        ++deletes;
        if (res) ++answered;
    }
    racing = false;
    swapper.join();
    std::cout << "deletes sent: " << deletes << ", answered: " << answered << ", swaps: " << swaps << '\n';

    EXPECT_GT(swaps.load(), 0u) << "the folder and the link were never exchanged: no race took place";
    EXPECT_EQ(answered, deletes);
    EXPECT_TRUE(fs::exists(outside / "sentinel.flac"));
    EXPECT_EQ(everything_below(outside), before) << "nothing outside the target was removed";
    EXPECT_TRUE(fs::is_symlink(out / "Album") || fs::is_symlink(out / "Swap")) << "the link itself stays too";
}

#endif

}  // namespace
}  // namespace quillmere
