/*
 * Gives a cancel its text in whichever language is displayed when read.
 */
#include "common/cancelled.h"

#include "common/lang.h"

namespace quillmere {

const char* Cancelled::what() const noexcept {
    return display_language() == Language::En ? "cancelled" : "abgebrochen";
}

}  // namespace quillmere
