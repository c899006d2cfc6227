/*
 * Tests how errors are chained and reported, how a Cancelled bypasses handlers that add context to
 * errors, how message text follows the display language, and how a failed check ends the process.
 * Each test sets the display language itself wherever its result depends on it.
 */
#include <gtest/gtest.h>

#include "common/cancelled.h"
#include "common/check.h"
#include "common/error.h"
#include "common/lang.h"
#include "support/errors.h"

namespace quillmere {
namespace {

TEST(Error, ChainAndReport) {
    try {
        try {
            // The inner error carries a system error as its cause, and fail_with_current then
            // wraps the exception in flight as the cause of a new one.
            fail_with_cause("the setup cannot be saved: /x", std::make_error_code(std::errc::permission_denied));
        } catch (...) {
            fail_with_current("Sound settings not saved");
        }
    } catch (const Error& e) {
        // The chain runs from the outermost message to the system error's text.
        EXPECT_EQ(error_chain(e),
                  (std::vector<std::string>{"Sound settings not saved", "the setup cannot be saved: /x", "Permission denied"}));
        EXPECT_EQ(error_text(e), "Sound settings not saved: the setup cannot be saved: /x: Permission denied");
        EXPECT_EQ(error_report(e),
                  "Error: Sound settings not saved\n\nCaused by:\n    the setup cannot be saved: /x\n"
                  "    Permission denied\n");
    }
    EXPECT_EQ(error_report(Error("plain")), "Error: plain\n");
}

TEST(Cancelled, TextFollowsTheLanguageWhenShown) {
    // Made before the language is set, the text is still chosen when what() is called.
    const Cancelled cancelled;
    testing::ScopedLanguage language(Language::De);
    EXPECT_STREQ(cancelled.what(), "abgebrochen");
    set_display_language(Language::En);
    EXPECT_STREQ(cancelled.what(), "cancelled");
}

// A handler that adds context to errors must let a cancel pass untouched, so that it still ends
// the job as cancelled and not as a failure with the text "abgebrochen".
TEST(Cancelled, PassesHandlersOfErrors) {
    bool passed = false;
    try {
        try {
            // passed becomes true only if the Cancelled reaches the outer handler; a wrapped Error
            // would land in the std::exception handler instead.
            throw Cancelled();
        } catch (const Error&) {
            fail_with_current("intermediate on disk");
        }
    } catch (const Cancelled&) {
        passed = true;
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(passed);
}

TEST(Language, MessagesFollowTheFlagWhenMade) {
    set_display_language(Language::De);
    // tr fixes its text when called, so de stays German after the switch.
    auto de = tr("Ziel nicht gefunden: {}", "target not found: {}", "/x");
    set_display_language(Language::En);
    auto en = tr("Ziel nicht gefunden: {}", "target not found: {}", "/x");
    set_display_language(Language::De);
    EXPECT_EQ(de, "Ziel nicht gefunden: /x");
    EXPECT_EQ(en, "target not found: /x");
    EXPECT_STREQ(language_code(Language::En), "en");
}

TEST(CheckDeathTest, ViolationStopsWithItsText) {
    // The check must end the process, and its output must contain the message.
    EXPECT_DEATH(check(false, "output range beyond the output"), "output range beyond the output");
    check(true, "never shown");
}

}  // namespace
}  // namespace quillmere
