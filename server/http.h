// The HTTP interface: request parsing, routing to the operations, and the shape of every answer.
// The server that carries requests to route() lives in http_service.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quillmere {

class ServiceState;

// The largest request body the service takes; a longer one is refused whole.
constexpr std::size_t max_body_bytes = 1'048'576;

struct Answer {
    int status = 200;
    std::string content_type;
    std::string cache_control;
    std::string body;
    // Runs once the answer has been sent in full (the quit request ends the process then).
    std::function<void()> after_sent;
};

Answer json_answer(const Json& value);
Answer error_answer(const std::exception& error);
Answer not_found();

// "%41" becomes "A", "+" a blank; a "%" without two hex digits stays; the bytes are then read as
// UTF-8 with invalid sequences replaced.
std::string percent_decode(std::string_view text);

// Splits at "&" and the first "="; pieces without "=" are ignored; a later name wins.
std::map<std::string, std::string> parse_query(std::string_view query);

// Routes one request: method and raw target ("/api/x?query") as received, the body for POST.
Answer route(ServiceState& state, std::string_view method, std::string_view target, std::string_view body);

}  // namespace quillmere
