#include "server/http/http_service.h"
#include "common/joining_thread.h"
#include "common/stop.h"

#include <sys/resource.h>

#include <array>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/error.h"
#include "common/lang.h"
#include "common/platform/platform.h"
#include "server/http/access.h"
#include "server/http/task_pool.h"

namespace quillmere {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

// After a refusal the client may still be sending the rest of its request. Reading it off for a
// moment before closing lets the refusal arrive instead of being cut off by a reset; what is read
// is thrown away unparsed, so a request hidden in a refused body is never served.
constexpr std::chrono::milliseconds linger_time{2000};
constexpr std::size_t linger_bytes = 1 << 20;
// A failed accept (out of descriptors) is tried again after this pause instead of at once.
constexpr std::chrono::milliseconds accept_retry{100};
// Descriptors the service asks for: every connection needs one, files and tools need some more.
constexpr rlim_t wanted_descriptors = 4096;

const char* const text_type = "text/plain; charset=utf-8";

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted_descriptors) return;
    limit.rlim_cur = std::min(wanted_descriptors, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

struct HttpServerCore {
    HttpServerCore(RequestHandler handler, HttpOptions options)
        : handler(std::move(handler)),
          options(std::move(options)),
          hosts(std::make_shared<HostNames>(this->options.host_aliases)),
          pool(this->options.limits.connections) {
        if (!this->options.peer_allowed) this->options.peer_allowed = [](std::string_view a) { return peer_allowed(a); };
    }

    void accept();
    void admit(tcp::socket socket);
    bool reserve(const std::string& peer);
    void release(const std::string& peer);

    RequestHandler handler;
    HttpOptions options;
    std::shared_ptr<HostNames> hosts;  // shared with the thread that learns the computer's names
    std::mutex connections_lock;  // guards the two counts below
    std::map<std::string, std::size_t> per_peer;
    std::size_t connections = 0;
    // Declared after what sessions use, so that connections still open when the service is
    // destroyed end while those members are alive.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_pause{io};
    asio::signal_set signals{io};
    int signal = 0;  // the signal that ended serve(), or 0
    TaskPool pool;  // destroyed before the above: waits for handlers that are still running
    // Learns the names of the computer's addresses, which needs the network; joined first.
    JoiningThread name_lookup;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(HttpServerCore& server, tcp::socket socket, std::string peer)
        : server_(server),
          limits_(server.options.limits),
          stream_(std::move(socket)),
          buffer_(limits_.header_bytes + 64 * 1024),
          peer_(std::move(peer)) {}
    ~Session() { server_.release(peer_); }

    void start() { read_header(); }

private:
    void read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.header_bytes));
        parser_->body_limit(limits_.body_bytes);
        if (buffer_.size() == 0) buffer_.shrink_to_fit();  // an idle connection keeps no big buffer
        stream_.expires_after(limits_.request_deadline);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(error_code ec) {
        if (ec) return on_read_error(ec);
        const auto& request = parser_->get();
        if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) > limits_.header_fields)
            return refuse(http::status::request_header_fields_too_large, "");
        auto host = request.find(http::field::host);
        if (host == request.end()) return refuse(http::status::bad_request, "");
        if (!server_.hosts->allows(view(host->value())))
            return refuse(http::status::forbidden, unknown_host_text(view(host->value())));
        if (request.method() == http::verb::post &&
            !origin_allowed(view(request[http::field::origin]), view(host->value())))
            return refuse(http::status::forbidden, "");
        if (parser_->is_done()) return on_request(error_code{});
        if (beast::iequals(request[http::field::expect], "100-continue")) {
            // curl and others wait for this before they send a body.
            static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream_, asio::buffer(go_on), [self = shared_from_this()](error_code ec, std::size_t) {
                if (ec) return self->close();
                self->read_body();
            });
            return;
        }
        read_body();
    }

    void read_body() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) { self->on_request(ec); });
    }

    void on_read_error(error_code ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted) return close();
        // A request not complete by its deadline (an idle kept-alive connection, a slow client, a
        // body shorter than it said) ends with the connection, which the stream has closed.
        if (ec == beast::error::timeout) return close();
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return refuse(http::status::request_header_fields_too_large, "");
        if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, "");
        if (ec.category() == http::make_error_code(http::error::partial_message).category())
            return refuse(http::status::bad_request, "");
        close();  // the connection itself failed
    }

    void on_request(error_code ec) {
        if (ec) return on_read_error(ec);
        stream_.expires_never();  // a handler may take its time
        auto request = parser_->release();
        keep_alive_ = request.keep_alive();
        version_ = request.version();
        std::string method(request.method_string());
        std::string target(request.target());
        server_.pool.post([self = shared_from_this(), method = std::move(method), target = std::move(target),
                           body = std::move(request.body())]() mutable {
            Answer answer;
            try {
                answer = self->server_.handler(method, target, body);
            } catch (...) {
                answer = error_answer(Error("internal error"));
            }
            auto executor = self->stream_.get_executor();
            asio::post(executor, [self = std::move(self), answer = std::move(answer)]() mutable {
                self->send(std::move(answer));
            });
        });
    }

    void send(Answer answer) {
        response_ = {};
        response_.version(version_);
        response_.result(static_cast<unsigned>(answer.status));
        if (!answer.content_type.empty()) response_.set(http::field::content_type, answer.content_type);
        if (!answer.cache_control.empty()) response_.set(http::field::cache_control, answer.cache_control);
        response_.body() = std::move(answer.body);
        response_.keep_alive(keep_alive_);
        response_.prepare_payload();
        after_sent_ = std::move(answer.after_sent);
        stream_.expires_after(limits_.request_deadline);
        http::async_write(stream_, response_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) {
                std::cerr << tr("Anfrage fehlgeschlagen: {}", "Request failed: {}", ec.message()) << std::endl;
                return self->close();
            }
            if (self->after_sent_) self->after_sent_();
            if (!self->keep_alive_) return self->close();
            self->read_header();
        });
    }

    // Every refusal ends the connection: what the client sends after it is never read as a
    // request.
    void refuse(http::status status, std::string text) {
        response_ = {};
        response_.version(11);
        response_.result(status);
        if (!text.empty()) {
            response_.set(http::field::content_type, text_type);
            response_.set("X-Content-Type-Options", "nosniff");
        }
        response_.set(http::field::cache_control, "no-store");
        response_.body() = std::move(text);
        response_.keep_alive(false);
        response_.prepare_payload();
        stream_.expires_after(limits_.request_deadline);
        http::async_write(stream_, response_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->close();
            self->linger();
        });
    }

    void linger() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        buffer_.clear();
        stream_.expires_after(linger_time);
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ >= linger_bytes) return self->close();
            self->drain();
        });
    }

    void close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    HttpServerCore& server_;
    const HttpLimits& limits_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    std::function<void()> after_sent_;
    std::string peer_;
    bool keep_alive_ = false;
    unsigned version_ = 11;
    std::array<char, 2048> scratch_{};
    std::size_t drained_ = 0;
};

}  // namespace

void HttpServerCore::accept() {
    acceptor.async_accept(io, [this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec) {
            accept_pause.expires_after(accept_retry);
            accept_pause.async_wait([this](error_code wait) {
                if (!wait) accept();
            });
            return;
        }
        admit(std::move(socket));
        accept();
    });
}

// Checked before a single byte is read: a refused peer's socket is simply closed.
void HttpServerCore::admit(tcp::socket socket) {
    error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return;
    std::string address = remote.address().to_string();
    if (!options.peer_allowed(address) || !reserve(address)) return;
    std::make_shared<Session>(*this, std::move(socket), std::move(address))->start();
}

bool HttpServerCore::reserve(const std::string& peer) {
    std::lock_guard guard(connections_lock);
    auto& mine = per_peer[peer];
    if (connections >= options.limits.connections || mine >= options.limits.connections_per_peer) {
        if (mine == 0) per_peer.erase(peer);
        return false;
    }
    ++mine;
    ++connections;
    return true;
}

void HttpServerCore::release(const std::string& peer) {
    std::lock_guard guard(connections_lock);
    auto it = per_peer.find(peer);
    if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
    --connections;
}

HttpService::HttpService(RequestHandler handler, HttpOptions options)
    : impl_(std::make_unique<HttpServerCore>(std::move(handler), std::move(options))) {
    raise_descriptor_limit();
    HttpServerCore& core = *impl_;
    if (core.options.catch_signals) {
        core.signals.add(SIGTERM);
        core.signals.add(SIGINT);
        core.signals.async_wait([&core](error_code ec, int number) {
            if (ec) return;
            core.signal = number;
            core.io.stop();
        });
    }
    for (const auto& name : platform::system_platform().network_names()) impl_->hosts->add(name);
    // The names of the computer's addresses need the network to look up; the service answers
    // meanwhile, by address literal and by the names above.
    impl_->name_lookup.start([hosts = impl_->hosts](const StopToken&) {
        for (const auto& name : address_names()) hosts->add(name);
    });
}

HttpService::~HttpService() = default;

std::uint16_t HttpService::bind(const std::string& address, std::uint16_t port) {
    tcp::resolver resolver(impl_->io);
    error_code ec;
    auto found = resolver.resolve(address, std::to_string(port), tcp::resolver::passive, ec);
    if (ec) throw Error(ec.message());
    auto& acceptor = impl_->acceptor;
    error_code last = make_error_code(boost::system::errc::address_not_available);
    for (const auto& entry : found) {
        error_code step;
        acceptor.open(entry.endpoint().protocol(), step);
        // SO_REUSEADDR only: a second copy of the service on the same port must fail to bind.
        if (!step) acceptor.set_option(tcp::acceptor::reuse_address(true), step);
        if (!step) acceptor.bind(entry.endpoint(), step);
        if (!step) acceptor.listen(asio::socket_base::max_listen_connections, step);
        if (!step) return acceptor.local_endpoint().port();
        last = step;
        error_code ignored;
        acceptor.close(ignored);
    }
    throw Error(last.message());
}

int HttpService::serve() {
    HttpServerCore& core = *impl_;
    core.accept();
    core.io.run();
    // No new connection from here on; the handlers still running finish with the pool.
    error_code ignored;
    core.acceptor.close(ignored);
    return core.signal;
}

void HttpService::stop() { impl_->io.stop(); }

}  // namespace quillmere
