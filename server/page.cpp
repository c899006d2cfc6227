#include "server/page.h"

namespace quillmere {

// The page itself is not built yet; until it is, the service answers its address with 404 and
// the status stamps this empty text.
std::string_view page_text() { return {}; }

}  // namespace quillmere
