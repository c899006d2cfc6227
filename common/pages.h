// Returning memory to the system while its buffer is still held.
#pragma once

#include <cstddef>

namespace quillmere {

// Hands the whole pages inside [begin, begin + bytes) back to the system now, for a part of a
// buffer that is not read again before the buffer is freed: freeing a gigabyte in one piece at
// the end takes a tenth of a second from whatever waits for it, where dropping it piece by piece
// spreads that over the work. The buffer stays valid; what its dropped pages hold afterwards is
// unspecified. Failures are ignored: those pages go when the buffer is freed.
void drop_pages(void* begin, std::size_t bytes);

}  // namespace quillmere
