// Contract checks: arguments the system itself never produces. A violation is a bug in the
// caller, not a user error, so it stops the program with a fixed English text instead of
// travelling up as an Error.
#pragma once

#include <string_view>

namespace quillmere {

[[noreturn]] void contract_violation(std::string_view text);

inline void check(bool condition, std::string_view text) {
    if (!condition) [[unlikely]]
        contract_violation(text);
}

}  // namespace quillmere
