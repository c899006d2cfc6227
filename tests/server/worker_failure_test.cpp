// The worker lives through a conversion that the machine cannot give memory to: the job fails with
// a message, and the next job converts. The service runs in a child process whose address space is
// limited once it is up, so the conversion's allocation really fails (std::bad_alloc inside the
// engine), as it would when another program takes the memory the budget counted on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/lang.h"
#include "server/jobs/queue.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"
#include "server/jobs/worker.h"
#include "support/address_space.h"
#include "support/eventually.h"
#include "support/sanitizer.h"
#include "support/sources.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quillmere {
namespace {

using testing::TempDir;
using testing::tool;

// The state of queue item `index` once it is no longer waiting or running; empty after two minutes.
std::string finished_state(ServiceState& state, std::size_t index, std::string& message) {
    std::string name;
    testing::eventually(
        "the job to finish",
        [&] {
            const std::vector<QueueItem> items = state.queue.items();
            if (index >= items.size()) return false;
            const QueueItem& item = items[index];
            if (item.state == JobState::Waiting || item.state == JobState::Running) return false;
            message = item.message;
            name = state_name(item.state);
            return true;
        },
        120s);
    return name;
}

// Exit codes of the child, one per thing that can go wrong, so the failure says which.
enum Verdict { Passed = 0, BigJobNotFailed = 10, NoMemoryMessage = 11, SmallJobNotDone = 12 };

int run_with_limited_memory(const fs::path& root) {
    set_display_language(Language::En);
    auto state = std::make_shared<ServiceState>(root / "setup.json", "host", SetupState{}, Settings{}, false);
    quillmere::Setup setup;
    setup.libraries = {(root / "lib").string()};
    setup.output = (root / "out").string();
    apply_setup(*state, setup);
    Worker worker(*state);
    // Room for the small job's few megabytes, not for the long one's gigabyte of Stage 1.
    testing::limit_address_space_to_room_of(std::uint64_t{384} << 20);

    enqueue(*state, Json{{"paths", {(root / "lib" / "Long").string()}}}.dump());
    std::string message;
    if (finished_state(*state, 0, message) != "fehler") return BigJobNotFailed;
    if (message.find("not enough memory") == std::string::npos || message.find("long.flac") == std::string::npos)
        return NoMemoryMessage;
    enqueue(*state, Json{{"paths", {(root / "lib" / "Short").string()}}}.dump());
    if (finished_state(*state, 1, message) != "fertig") return SmallJobNotDone;
    return Passed;
}

TEST(WorkerFailure, AConversionWithoutMemoryFailsAloneAndTheNextOneRuns) {
    QUILLMERE_SKIP_UNDER_TSAN("its shadow memory lies beyond any address-space limit the test could set");
    TempDir dir;
    fs::create_directories(dir / "lib" / "Long");
    fs::create_directories(dir / "lib" / "Short");
    testing::make_source(dir / "lib" / "Long", testing::SourceRecipe("long.flac").seconds(120).volume(0.3));
    testing::make_source(dir / "lib" / "Short", testing::SourceRecipe("short.flac").channels(1).seconds(0.5).volume(0.3));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again with a folder of its own, which _Exit would leave behind.
    auto run_and_clean = [&] {
        const int verdict = run_with_limited_memory(dir.path());
        std::error_code ec;
        fs::remove_all(dir.path(), ec);
        return verdict;
    };
    EXPECT_EXIT(std::_Exit(run_and_clean()), ::testing::ExitedWithCode(Passed), "");
}

}  // namespace
}  // namespace quillmere
