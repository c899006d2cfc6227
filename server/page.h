// The page the service serves at "/", compiled into the program.
#pragma once

#include <string_view>

namespace quillmere {

std::string_view page_text();

}  // namespace quillmere
