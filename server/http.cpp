#include "server/http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "common/error.h"
#include "common/lang.h"
#include "common/text.h"
#include "server/setup.h"
#include "server/state.h"

namespace quillmere {

namespace {

constexpr const char* json_type = "application/json; charset=utf-8";
// Enough pool threads for several browsers polling at once while a slow request runs.
constexpr std::size_t request_threads = 16;
// Bodies beyond 1 MiB are cut, but the rest must still be read off the connection; past this the
// server refuses the request outright instead of reading without end.
constexpr std::size_t max_request_bytes = 64 * max_body_bytes;
// Time the quit answer has to reach the browser before the process ends.
constexpr std::chrono::milliseconds quit_delay{300};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only a service started from an application bundle can be ended from the page; from a terminal
// it is ended there. The answer goes out before the process ends.
Answer quit(ServiceState& state) {
    if (!state.can_quit) return not_found();
    state.service_log(tr("Quillmere wird beendet", "Quillmere is shutting down"));
    std::thread([] {
        std::this_thread::sleep_for(quit_delay);
        std::fflush(stdout);
        std::_Exit(0);
    }).detach();
    return json_answer(Json{{"ok", true}});
}

// Answers for the POST rows; every one reads a JSON body.
Answer route_post(ServiceState& state, std::string_view path, std::string_view body) {
    if (path == "/api/settings") return json_answer(set_settings(state, body));
    if (path == "/api/setup") return json_answer(apply_setup(state, read_setup(body)));
    if (path == "/api/language") return json_answer(set_language(state, body));
    if (path == "/api/quit") return quit(state);
    return not_found();
}

Answer route_get(ServiceState& state, std::string_view path) {
    if (path == "/api/settings") return json_answer(settings_to_json(state.current_settings()));
    if (path == "/api/setup") return json_answer(setup_view(state));
    return not_found();
}

bool in_v4_home_range(const in_addr& address) {
    std::uint32_t a = ntohl(address.s_addr);
    auto in = [&](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7F000000, 8)       // 127.0.0.0/8 loopback
           || in(0x0A000000, 8)    // 10.0.0.0/8
           || in(0xAC100000, 12)   // 172.16.0.0/12
           || in(0xC0A80000, 16)   // 192.168.0.0/16
           || in(0xA9FE0000, 16);  // 169.254.0.0/16 link-local
}

// "host:port" of an Origin such as "http://host:port", lower-cased; empty when it names none.
std::string origin_authority(std::string_view origin) {
    auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto rest = origin.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find('/'));
    return ascii_lower(rest);
}

}  // namespace

Answer json_answer(const Json& value) { return {200, json_type, "no-store", to_compact(value)}; }

Answer error_answer(const std::exception& error) {
    return {400, json_type, "no-store", to_compact(Json{{"error", error_text(error)}})};
}

Answer not_found() { return {404, "", "", ""}; }

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += c;
        }
    }
    return lossy_utf8(bytes);
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> params;
    while (true) {
        auto amp = query.find('&');
        auto piece = query.substr(0, amp);
        auto eq = piece.find('=');
        if (eq != std::string_view::npos)
            params[percent_decode(piece.substr(0, eq))] = percent_decode(piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return params;
}

bool peer_allowed(std::string_view remote_address) {
    std::string text(remote_address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return in_v4_home_range(v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    const auto* b = v6.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;                   // fc00::/7 unique local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;   // fe80::/10 link-local
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4.s_addr, b + 12, 4);
        return in_v4_home_range(v4);
    }
    return false;
}

bool origin_allowed(std::string_view origin, std::string_view host) {
    if (origin.empty()) return true;
    auto authority = origin_authority(origin);
    return !authority.empty() && authority == ascii_lower(host);
}

Answer route(ServiceState& state, std::string_view method, std::string_view target, std::string_view body) {
    std::string_view path = target.substr(0, target.find('?'));
    try {
        if (method == "GET") return route_get(state, path);
        if (method == "POST") return route_post(state, path, body);
        return not_found();
    } catch (const std::exception& e) {
        return error_answer(e);
    }
}

HttpService::HttpService(std::shared_ptr<ServiceState> state)
    : state_(std::move(state)), server_(std::make_unique<httplib::Server>()) {
    auto& server = *server_;
    server.new_task_queue = [] { return new httplib::ThreadPool(request_threads); };
    server.set_payload_max_length(max_request_bytes);
    // The library's default also sets SO_REUSEPORT, which lets a second copy of the service bind
    // the same port and share its requests; a port in use must be noticed instead.
    server.set_socket_options([](socket_t sock) {
        int on = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });

    auto send = [](httplib::Response& res, const Answer& answer) {
        res.status = answer.status;
        if (!answer.cache_control.empty()) res.set_header("Cache-Control", answer.cache_control);
        if (!answer.content_type.empty()) res.set_content(answer.body, answer.content_type.c_str());
    };

    // Refusals happen before routing and are not logged: a page elsewhere on the web or a peer
    // outside the home network gets a bare 403.
    server.set_pre_routing_handler([send](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        if (!peer_allowed(req.remote_addr) ||
            (req.method == "POST" && !origin_allowed(req.get_header_value("Origin"), req.get_header_value("Host")))) {
            res.status = 403;
            return R::Handled;
        }
        if (req.method != "GET" && req.method != "POST") {  // HEAD included
            send(res, not_found());
            return R::Handled;
        }
        return R::Unhandled;
    });

    server.Get(".*", [this, send](const httplib::Request& req, httplib::Response& res) {
        send(res, route(*state_, req.method, req.target, {}));
    });
    server.Post(".*", [this, send](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& read) {
        std::string body;
        read([&](const char* data, size_t length) {
            if (body.size() < max_body_bytes) body.append(data, std::min(length, max_body_bytes - body.size()));
            return true;
        });
        send(res, route(*state_, req.method, req.target, body));
    });
}

HttpService::~HttpService() = default;

std::uint16_t HttpService::bind(const std::string& address, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(address.c_str(), nullptr, &hints, &found); rc != 0) throw Error(gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    int last_errno = EADDRNOTAVAIL;
    for (auto* a = found; a; a = a->ai_next) {
        char host[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        errno = 0;
        if (port == 0) {
            int bound = server_->bind_to_any_port(host);
            if (bound > 0) return static_cast<std::uint16_t>(bound);
        } else if (server_->bind_to_port(host, port)) {
            return port;
        }
        if (errno != 0) last_errno = errno;
    }
    throw Error(std::strerror(last_errno));
}

void HttpService::serve() { server_->listen_after_bind(); }

void HttpService::stop() { server_->stop(); }

}  // namespace quillmere
