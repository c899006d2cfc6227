// The page the service serves at "/", compiled into the program.
#pragma once

#include <string_view>

namespace quillmere {

// The whole document: markup, style sheet and script in one text.
std::string_view page_text();

}  // namespace quillmere
