// The process-wide display language and the bilingual message helper. Every message is made in
// the language in force at the moment it is made and never translated afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace quillmere {

enum class Language : std::uint8_t { De, En };

Language display_language();
void set_display_language(Language language);

// "de" or "en".
const char* language_code(Language language);

// Picks the German or the English text by the current display language and formats it.
template <typename... Args>
std::string tr(fmt::format_string<Args...> de, fmt::format_string<Args...> en, Args&&... args) {
    return fmt::format(display_language() == Language::En ? en : de, std::forward<Args>(args)...);
}

}  // namespace quillmere
