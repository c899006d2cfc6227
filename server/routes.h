// The HTTP interface: every request the page makes, routed to the operation that answers it.
#pragma once

#include <string_view>

#include "server/http/answer.h"

namespace quillmere {

class ServiceState;

// Routes one request: method and raw target ("/api/x?query") as received, the body for POST.
Answer route(ServiceState& state, std::string_view method, std::string_view target, std::string_view body);

// route() for `state`, as the HTTP service takes it; the state must outlive the service.
inline auto router(ServiceState& state) {
    return [&state](std::string_view method, std::string_view target, std::string_view body) {
        return route(state, method, target, body);
    };
}

}  // namespace quillmere
