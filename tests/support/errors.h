// Small helpers for tests of messages: the error text of a call, and a display language that is
// restored when the test ends.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/lang.h"

namespace quillmere::testing {

// Runs `f`; returns the error text (message and causes joined by ": ") if it threw an Error.
template <typename F>
std::optional<std::string> error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return error_text(e);
    }
    return std::nullopt;
}

class ScopedLanguage {
public:
    explicit ScopedLanguage(Language language) : old_(display_language()) { set_display_language(language); }
    ~ScopedLanguage() { set_display_language(old_); }
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

private:
    Language old_;
};

}  // namespace quillmere::testing
