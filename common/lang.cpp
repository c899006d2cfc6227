#include "common/lang.h"

namespace quillmere {

namespace {
// Read by every thread without a lock: a change is seen by the next message made.
std::atomic<Language> current{Language::De};
}  // namespace

Language display_language() { return current.load(std::memory_order_relaxed); }

void set_display_language(Language language) { current.store(language, std::memory_order_relaxed); }

const char* language_code(Language language) { return language == Language::En ? "en" : "de"; }

}  // namespace quillmere
