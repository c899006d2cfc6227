#include "server/page/page.h"

#include <cstddef>

// The text is made by the build from the files in server/page/ (see join.cmake there).
namespace quillmere::page_source {
extern const char text[];
extern const std::size_t size;
}  // namespace quillmere::page_source

namespace quillmere {

std::string_view page_text() { return {page_source::text, page_source::size}; }

}  // namespace quillmere
