// The queue as the owner of its jobs, and a remove that falls anywhere in a job's start: the
// worker is held at each point of the start by a gate (its start hook, on its own thread), the
// remove arrives there, and the job never runs on. No timing decides any case.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "common/stop.h"
#include "common/lang.h"
#include "engine/plan.h"
#include "server/jobs/queue.h"
#include "server/jobs/worker.h"
#include "server/state/service_state.h"
#include "server/storage/setup.h"
#include "support/eventually.h"
#include "support/sources.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quillmere {
namespace {

using testing::TempDir;

QueueItem item_for(const std::string& output) {
    QueueItem item;
    item.output = output;
    return item;
}

TEST(JobQueue, AddsPicksAndRemovesWithEachJobsOwnStop) {
    JobQueue queue;
    EXPECT_EQ(queue.add({item_for("/out/a"), item_for("/out/b"), item_for("/out/a")}), 2u) << "one output, one job";
    EXPECT_EQ(queue.add({item_for("/out/b")}), 0u) << "already waiting";

    const std::optional<QueueItem> a = queue.pick(StopToken{});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->output, "/out/a");
    EXPECT_EQ(queue.add({item_for("/out/a")}), 0u) << "already running";
    const std::vector<QueueItem> items = queue.items();
    ASSERT_EQ(items.size(), 2u);
    const std::uint64_t b = items[1].id;
    EXPECT_NE(a->id, b);
    EXPECT_NE(a->control, items[1].control) << "every job has its own control";

    // A waiting job goes at once, and its stop is set for a worker that copied it just before.
    const auto b_control = items[1].control;
    EXPECT_EQ(queue.remove(b), Removal::Removed);
    EXPECT_TRUE(b_control->stop.stop_requested());
    EXPECT_FALSE(a->control->stop.stop_requested()) << "the running job is not touched";

    // The running job is asked to stop and stays until the worker lets it go.
    EXPECT_EQ(queue.remove(a->id), Removal::Cancelling);
    EXPECT_TRUE(a->control->stop.stop_requested());
    EXPECT_FALSE(queue.wanted(a->id));
    EXPECT_EQ(queue.items().size(), 1u);
    queue.drop(a->id);
    EXPECT_TRUE(queue.items().empty());
    EXPECT_EQ(queue.remove(a->id), Removal::NotFound);

    // A new job for the same output starts afresh: nothing of the stopped one carries over.
    EXPECT_EQ(queue.add({item_for("/out/a")}), 1u);
    const auto again = queue.pick(StopToken{});
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->control->stop.stop_requested());
}

TEST(JobQueue, QuietHoldsNewJobsAndPausesTheRunningOne) {
    JobQueue queue;
    queue.add({item_for("/out/a"), item_for("/out/b")});
    const auto a = queue.pick(StopToken{});
    ASSERT_TRUE(a);
    queue.set_quiet(true);
    EXPECT_TRUE(a->control->pause.closed());

    // No job is picked while quiet; a stop of the worker ends the wait.
    StopSource worker;
    std::optional<QueueItem> picked = item_for("sentinel");
    std::thread picker([&] { picked = queue.pick(worker.get_token()); });
    worker.request_stop();
    picker.join();
    EXPECT_FALSE(picked);

    queue.set_quiet(false);
    EXPECT_FALSE(a->control->pause.closed());
    const auto b = queue.pick(StopToken{});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->output, "/out/b");
}

TEST(JobQueue, AStopEndsAPausedWait) {
    PauseGate gate;
    gate.close();
    StopSource stop;
    std::thread waiter([&] { gate.wait(stop.get_token()); });
    stop.request_stop();
    waiter.join();  // returns although the gate stays closed
    EXPECT_TRUE(gate.closed());
}

class JobStart : public ::testing::Test {
protected:
    void SetUp() override {
        set_display_language(Language::De);
        ::testing::internal::CaptureStdout();  // the service log prints every line
        fs::create_directories(dir / "lib/Album");
        testing::make_source(dir / "lib/Album", testing::SourceRecipe("01.flac").seconds(1));
        quillmere::Setup setup;
        setup.libraries = {(dir / "lib").string()};
        setup.output = (dir / "out").string();
        apply_setup(state, setup);
        Settings flac;
        flac.format = Format::Flac;
        flac.target = "2fs";
        state.set_current_settings(flac);
    }
    void TearDown() override { ::testing::internal::GetCapturedStdout(); }

    void queue_album() { enqueue(state, Json{{"paths", {(dir / "lib/Album").string()}}}.dump()); }

    bool logged(const std::string& start) const {
        for (const auto& line : state.log.lines())
            if (line.find(start) != std::string::npos) return true;
        return false;
    }

    // The files in the target, but for the marker by which the album claimed its folder at enqueue.
    std::vector<fs::path> files_in_output() const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir / "out", ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file() && it->path().filename() != album_marker_name) files.push_back(it->path());
        return files;
    }

    TempDir dir;
    ServiceState state{dir / "setup.json", "host", SetupState{}, Settings{}, false};
};

TEST_F(JobStart, ARemoveAtAnyPointOfTheStartStopsTheJob) {
    const StartPoint points[] = {StartPoint::Picked, StartPoint::OutputChecked, StartPoint::ArchiveChecked,
                                 StartPoint::Converting};
    for (const StartPoint at : points) {
        SCOPED_TRACE(static_cast<int>(at));
        fs::remove_all(dir / "out");
        fs::create_directories(dir / "out");
        bool removed = false;
        {
            // The hook runs on the worker's thread: the remove is complete before the worker
            // takes its next step, exactly at this point.
            Worker worker(state, [&](StartPoint point, std::uint64_t id) {
                if (point != at) return;
                remove_item(state, std::to_string(id));
                removed = true;
            });
            queue_album();
            ASSERT_TRUE(testing::eventually("the job to leave the queue", [&] { return state.queue.items().empty(); }));
        }
        EXPECT_TRUE(removed);
        EXPECT_TRUE(logged("abgebrochen: ")) << "the job says it was cancelled";
        EXPECT_FALSE(logged("Quelle: ")) << "the engine never read the source";
        EXPECT_FALSE(logged("fertig in ")) << "the job never finished";
        EXPECT_EQ(files_in_output(), std::vector<fs::path>{}) << "no output and no part file";
    }
}

// A remove that arrives while the job waits takes it out before any worker sees it.
TEST_F(JobStart, ARemoveBeforeTheStartTakesTheJobOut) {
    state.queue.set_quiet(true);
    Worker worker(state, [](StartPoint, std::uint64_t) { ADD_FAILURE() << "the removed job was started"; });
    queue_album();
    const std::vector<QueueItem> items = state.queue.items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(remove_item(state, std::to_string(items[0].id)), Json::parse(R"({"cancelling":false,"ok":true})"));
    state.queue.set_quiet(false);
    EXPECT_TRUE(state.queue.items().empty());
}

}  // namespace
}  // namespace quillmere
