// The HTTP interface: every request the page makes, routed to the operation that answers it.
#pragma once

#include <string_view>

#include "server/http/answer.h"
#include "server/state/setup_record.h"

namespace quillmere {

class ServiceState;

// Routes one request: method and raw target ("/api/x?query") as received, the body for POST.
Answer route(ServiceState& state, std::string_view method, std::string_view target, std::string_view body);

// POST /api/setup: checks, saves and installs the setup, then empties what depends on its folders
// (the covers) and builds the search index anew.
Json change_setup(ServiceState& state, const Setup& request);

// route() for `state`, as the HTTP service takes it; the state must outlive the service.
inline auto router(ServiceState& state) {
    return [&state](std::string_view method, std::string_view target, std::string_view body) {
        return route(state, method, target, body);
    };
}

}  // namespace quillmere
