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

// Starts the thread that builds the index for `generation`; ServiceState::rebuild_search_index
// numbers the builds and empties the index first.
void start_index_build(std::shared_ptr<ServiceState> state, std::uint64_t generation);
// The same build in the calling thread.
void build_index(ServiceState& state, std::uint64_t generation);

// The folders whose own name contains every word of `query` (lower-cased, in any order), in index
// order: {"ready": …, "hits": [{"name", "path"}, …]}. A query of blanks has no words and no hits.
Json search(ServiceState& state, std::string_view query);

}  // namespace quillmere
