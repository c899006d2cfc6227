// The HTTP interface: request parsing, routing to the operations, and the shape of every answer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"

namespace httplib {
class Server;
}

namespace quillmere {

class ServiceState;

// POST bodies are read up to this size; anything longer is cut (and then fails as JSON).
constexpr std::size_t max_body_bytes = 1'048'576;

struct Answer {
    int status = 200;
    std::string content_type;
    std::string cache_control;
    std::string body;
};

Answer json_answer(const Json& value);
Answer error_answer(const std::exception& error);
Answer not_found();

// "%41" becomes "A", "+" a blank; a "%" without two hex digits stays; the bytes are then read as
// UTF-8 with invalid sequences replaced.
std::string percent_decode(std::string_view text);

// Splits at "&" and the first "="; pieces without "=" are ignored; a later name wins.
std::map<std::string, std::string> parse_query(std::string_view query);

// Only the home network is served: loopback, private (RFC 1918, fc00::/7) and link-local peers.
bool peer_allowed(std::string_view remote_address);

// A browser's cross-site POST carries the other site's Origin: allowed only when the Origin's
// host (and port) equals the Host header, or when there is no Origin (curl, scripts).
bool origin_allowed(std::string_view origin, std::string_view host);

// Routes one request: method and raw target ("/api/x?query") as received, the body for POST.
Answer route(ServiceState& state, std::string_view method, std::string_view target, std::string_view body);

class HttpService {
public:
    explicit HttpService(std::shared_ptr<ServiceState> state);
    ~HttpService();

    // Resolves `address` (host names allowed) and binds the first of its socket addresses that
    // can be bound. Port 0 takes any free port. Returns the bound port; throws the cause.
    std::uint16_t bind(const std::string& address, std::uint16_t port);

    // Answers requests until stop(); each request runs on a thread of the server's pool.
    void serve();
    void stop();

private:
    std::shared_ptr<ServiceState> state_;
    std::unique_ptr<httplib::Server> server_;
};

}  // namespace quillmere
