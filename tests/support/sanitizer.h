// Tests that run under ThreadSanitizer (make tsan) run 5 to 15 times slower, and the sanitizer
// reserves address space the memory-limit cases rely on. Deadlines that a test sets for a slow
// machine are stretched by `time_factor` there; cases that cannot run under it skip with the
// reason printed.
#pragma once

#include <chrono>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILLMERE_TEST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QUILLMERE_TEST_UNDER_TSAN 1
#endif

namespace quillmere::testing {

#ifdef QUILLMERE_TEST_UNDER_TSAN
inline constexpr bool under_thread_sanitizer = true;
inline constexpr int time_factor = 10;
#else
inline constexpr bool under_thread_sanitizer = false;
inline constexpr int time_factor = 1;
#endif

// A deadline as the test states it for a plain build, stretched under the sanitizer.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> stretched(std::chrono::duration<Rep, Period> deadline) {
    return deadline * time_factor;
}

}  // namespace quillmere::testing

// Skips the current test under ThreadSanitizer, saying why.
#define QUILLMERE_SKIP_UNDER_TSAN(why)                                                                           \
    do {                                                                                                         \
        if (::quillmere::testing::under_thread_sanitizer) GTEST_SKIP() << "not under ThreadSanitizer: " << why; \
    } while (0)
