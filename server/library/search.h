// The folder search: an index of every folder down to seven levels below the libraries, built by
// a background thread after start-up and after every setup change, and the query against it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/json.h"

namespace quillmere {

class ServiceState;

// Folders this many levels below a library folder and deeper are not indexed.
constexpr int search_depth = 7;
// The builder adds what it found to the index in batches of at least this many folders.
constexpr std::size_t search_batch = 200;
// A search answers at most this many hits.
constexpr std::size_t search_hits = 60;

// Empties the index and builds it anew in a background thread of the state's; a build still
// running stops at its next folder and adds nothing more.
void rebuild_search_index(ServiceState& state);
// A new build in the calling thread.
void build_index(ServiceState& state);

// The folders whose own name contains every word of `query` (lower-cased, in any order), in index
// order: {"ready": …, "hits": [{"name", "path"}, …]}. A query of blanks has no words and no hits.
Json search(ServiceState& state, std::string_view query);

}  // namespace quillmere
