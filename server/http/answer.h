// The shape of every answer the service gives, and the reading of a request's query. The server
// that carries requests lives in http_service.h; the routes to the operations in server/routes.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quillmere {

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

}  // namespace quillmere
