// The service's HTTP/1.1 server. One event loop reads and writes every connection, so a slow or
// hostile client holds no thread; handlers run on a pool of their own. Everything a client can
// make the service hold is bounded: peers outside the home network are refused on connecting,
// before anything is read; a request has one deadline for all of its bytes, a bound on its header
// and its body; connections are bounded per peer address and in all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/answer.h"

namespace quillmere {

struct HttpServerCore;

// Answers one request: method and raw target ("/api/x?query") as received, the body for POST.
// Runs on a handler thread; must not throw.
using RequestHandler = std::function<Answer(std::string_view method, std::string_view target, std::string_view body)>;  // the event loop and its connections, inside http_service.cpp

struct HttpLimits {
    std::size_t header_bytes = 64 * 1024;  // request line and header fields together
    std::size_t header_fields = 100;
    std::size_t body_bytes = max_body_bytes;  // after any chunked framing; bodies are never decoded
    // From the first byte of a request (or the end of the previous answer on a kept-alive
    // connection) until the whole request is read; also the time an answer has to be taken.
    std::chrono::milliseconds request_deadline{10'000};
    std::size_t connections = 512;
    std::size_t connections_per_peer = 12;  // a browser opens six per host
};

struct HttpOptions {
    std::vector<std::string> host_aliases;  // further names for the Host header (--host-alias)
    HttpLimits limits;
    // SIGTERM and SIGINT end serve() (from the moment the service is made), instead of the process.
    bool catch_signals = false;
    // Peers are checked against this on connecting; tests replace it.
    std::function<bool(std::string_view address)> peer_allowed;
};

class HttpService {
public:
    explicit HttpService(RequestHandler handler, HttpOptions options = {});
    // Waits for the handlers that are running and the name lookup.
    ~HttpService();

    // Resolves `address` (host names allowed) and binds the first of its socket addresses that
    // can be bound. Port 0 takes any free port. Returns the bound port; throws the cause.
    std::uint16_t bind(const std::string& address, std::uint16_t port);

    // Answers requests until stop(), or until SIGTERM or SIGINT arrives when the options catch
    // them; returns the signal's number then, else 0. Stops accepting before it returns.
    int serve();
    // May be called from any thread.
    void stop();

private:
    std::unique_ptr<HttpServerCore> impl_;
};

}  // namespace quillmere
