// Waiting in tests for something another thread or process brings about: a job that finishes, a
// port that answers, a file that appears. One helper polls a condition until it holds or the
// patience runs out, and its failure names what was awaited:
//
//     ASSERT_TRUE(eventually("the copy to end", [&] { return !copy_running(); }));
//
// A condition may return bool, or ::testing::AssertionResult to say what it saw last; that text
// joins the failure message ("… last seen: state laeuft").
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "sanitizer.h"

namespace quillmere::testing {

// Generous on purpose: two cores shared by parallel builds and tests can stall a service for
// seconds, and a condition that holds ends the wait at once however long the patience is.
inline constexpr std::chrono::seconds default_patience{30};

// The first retries come quickly (most conditions hold within milliseconds); later ones back off
// so that a long wait does not take a core from the thread it waits for.
inline constexpr std::chrono::milliseconds first_poll_interval{1};
inline constexpr std::chrono::milliseconds longest_poll_interval{50};

// Calls `holds` until it returns true or `patience` (stretched under ThreadSanitizer) has passed (and once more at the end, so a
// condition that turns true during the last interval still counts). Exceptions from `holds`
// pass through: a condition that cannot even be asked is a failure of its own. A caller that must
// catch a state lasting only milliseconds (a file while it is written) passes a shorter
// `longest_interval`.
template <class Condition>
::testing::AssertionResult eventually(std::string_view what, Condition&& holds,
                                      std::chrono::steady_clock::duration patience = default_patience,
                                      std::chrono::steady_clock::duration longest_interval = longest_poll_interval) {
    using Clock = std::chrono::steady_clock;
    // Under ThreadSanitizer everything takes longer; a condition that holds still ends the wait
    // at once.
    patience = stretched(patience);
    const auto until = Clock::now() + patience;
    Clock::duration interval = std::min<Clock::duration>(first_poll_interval, longest_interval);
    std::string last_seen;
    for (;;) {
        const bool past = Clock::now() >= until;
        if constexpr (std::is_same_v<std::decay_t<decltype(holds())>, ::testing::AssertionResult>) {
            const ::testing::AssertionResult result = holds();
            if (result) return ::testing::AssertionSuccess();
            last_seen = result.message();
        } else {
            if (holds()) return ::testing::AssertionSuccess();
        }
        if (past) break;
        std::this_thread::sleep_for(std::min(interval, until - Clock::now()));
        interval = std::min(interval * 2, longest_interval);
    }
    std::ostringstream text;
    text << "waited " << std::chrono::duration<double>(patience).count() << " s for " << what << ", in vain";
    if (!last_seen.empty()) text << "; last seen: " << last_seen;
    return ::testing::AssertionFailure() << text.str();
}

}  // namespace quillmere::testing
