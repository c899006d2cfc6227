/*
 * Tests the status side of the service: estimate_remaining, which predicts the seconds left from
 * progress samples, and status_json, which reports the queue, the running job, the log and the
 * disk. StatusTest builds a service state with no setup and captures standard output for each
 * test, because the service log prints its lines there. run_item queues an item and picks it as a
 * worker would, then hands the test the running job's Progress to drive.
 */
#include <gtest/gtest.h>

#include "common/stop.h"
#include "common/lang.h"
#include "server/state/service_state.h"
#include "server/jobs/status.h"

using namespace std::chrono_literals;

namespace quillmere {
namespace {

// The same samples object goes through every step, so each estimate depends on the steps before
// it.
TEST(Eta, FollowsTheSamplesOfOneStage) {
    EtaSamples samples;
    const TimePoint t0{};
    struct Step {
        const char* name;
        std::string stage;
        std::chrono::milliseconds at;
        std::optional<double> fraction;
        bool quiet;
        std::optional<double> eta;
    };
    const Step steps[] = {
        {"one sample", "Modulator", 0ms, 0.10, false, std::nullopt},
        {"span of 2 s is not enough", "Modulator", 2000ms, 0.20, false, std::nullopt},
        // 0.25 in 2.5 s: 0.1 per second, 0.65 left.
        {"more than 2 s", "Modulator", 2500ms, 0.35, false, 6.5},
        {"no estimate while quiet", "Modulator", 3000ms, 0.40, true, std::nullopt},
        // 0.1 to 0.4 in 3 s: 0.1 per second, 0.6 left.
        {"a stage without a measure adds no sample", "Modulator", 3500ms, std::nullopt, false, 6.0},
        {"a new stage starts afresh", "Schreiben", 4000ms, 0.5, false, std::nullopt},
        {"standing still gives none", "Schreiben", 7000ms, 0.5, false, std::nullopt},
        // The first sample (4 s) is 21 s old at 25 s and drops out: 0.5 → 0.9 from 7 s to 25 s.
        {"old samples drop out", "Schreiben", 25000ms, 0.9, false, 4.5},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        // Times are offsets from a zero TimePoint, so only their differences matter.
        auto eta = estimate_remaining(samples, s.stage, s.fraction, t0 + s.at, s.quiet);
        ASSERT_EQ(eta.has_value(), s.eta.has_value());
        if (eta) {
            EXPECT_NEAR(*eta, *s.eta, 1e-9);
        }
    }
}

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_display_language(Language::De);
        ::testing::internal::CaptureStdout();  // the service log prints every line
    }
    void TearDown() override { ::testing::internal::GetCapturedStdout(); }

    // Adds an item of unknown length and starts the first waiting one, as the worker would;
    // returns the started job's progress.
    Progress& run_item() {
        QueueItem item;
        item.output = "/out/second";
        // A NaN length shows how status_json writes numbers that are not finite.
        item.seconds = std::numeric_limits<double>::quiet_NaN();
        state.queue.add({item});
        // A fresh StopToken lets pick take the first waiting item. Holding the JobControl in
        // running keeps the returned progress alive.
        running = state.queue.pick(StopToken{})->control;
        return running->progress;
    }

    std::shared_ptr<JobControl> running;
    // An empty SetupState leaves the service without a target, so status reports setup_needed.
    ServiceState state{"/nowhere/setup.json", "host", SetupState{}, Settings{}, false};
};

TEST_F(StatusTest, CurrentOnlyWhileAnItemRuns) {
    QueueItem waiting;
    waiting.output = "/out/first";
    state.queue.add({waiting});
    Json s = status_json(state);
    EXPECT_TRUE(s["current"].is_null());
    EXPECT_EQ(s["queue"][0]["state"], "wartet");
    EXPECT_TRUE(s["setup_needed"]);
    // ui is a 16-character string; its content is not checked.
    EXPECT_EQ(s["ui"].get<std::string>().size(), 16u);

    Progress& progress = run_item();
    // A total of 0 marks a stage without a measure.
    progress.set_stage("Schreiben", 0);
    s = status_json(state);
    EXPECT_EQ(s["current"], Json::parse(R"({"eta":null,"fraction":null,"stage":"Schreiben"})"))
        << "a stage without a measure has no fraction";
    EXPECT_TRUE(s["queue"][1]["seconds"].is_null()) << "numbers that are not finite are null";

    progress.set_stage("Modulator", 400);
    progress.done = 100;
    // fraction is done over total: 100 of 400 gives 0.25. At 500 of 400 it would be 1.25, so it is
    // capped at 1.
    EXPECT_EQ(status_json(state)["current"]["fraction"], 0.25);
    progress.done = 500;
    EXPECT_EQ(status_json(state)["current"]["fraction"], 1.0) << "capped at 1";
}

TEST_F(StatusTest, ShowsTheLast30LogLinesAndAnUnreadableDiskAsZeros) {
    for (int i = 1; i <= 205; ++i) state.service_log("line " + std::to_string(i));
    Json s = status_json(state);
    ASSERT_EQ(s["log"].size(), 30u);
    EXPECT_EQ(s["log"].front(), "line 176");
    EXPECT_EQ(s["log"].back(), "line 205");
    auto kept = state.log.lines();
    EXPECT_EQ(kept.size(), 200u);
    EXPECT_EQ(kept.front(), "line 6");

    SetupState setup;
    setup.output = "/no/such/volume";
    state.replace_setup_state(setup);
    s = status_json(state);
    EXPECT_EQ(s["output"], "/no/such/volume");
    // If the disk of the output folder cannot be read, its figures are given as zeros and the keys
    // are kept.
    EXPECT_EQ(s["disk"], Json::parse(R"({"free":0,"total":0,"used":0})"));
}

}  // namespace
}  // namespace quillmere
