// Plain TCP connections to the service, for requests no ordinary HTTP client would send: slow,
// oversized, pipelined, cut short, or from a chosen loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

class RawConnection {
public:
    // Connects to 127.0.0.1:port from `source`, any address of 127.0.0.0/8 (a peer of its own).
    explicit RawConnection(std::uint16_t port, const char* source = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw std::runtime_error("bind failed");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect failed");
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(RawConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // False once the service has closed the connection.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void shutdown_sending() { ::shutdown(fd_, SHUT_WR); }

    // Everything the service sends until it closes the connection, or until `limit` has passed.
    std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string all;
        auto until = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return all;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return all;
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                return all;
            }
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // One answer: its head and as much body as Content-Length says.
    std::string read_response(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string data = std::move(pending_);
        pending_.clear();
        auto until = std::chrono::steady_clock::now() + limit;
        char buffer[65536];
        while (true) {
            auto head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t length = 0;
                auto at = data.find("Content-Length: ");
                if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
                if (data.size() >= head_end + 4 + length) {
                    pending_ = data.substr(head_end + 4 + length);
                    return data.substr(0, head_end + 4 + length);
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return data;
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                return data;
            }
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // True when the service ends the connection within `limit` (sending nothing more).
    bool closed_within(std::chrono::milliseconds limit) {
        auto rest = read_all(limit);
        return closed_ && rest.empty();
    }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::string pending_;
};

// The status codes of every answer in a stream of answers, in order; each answer's body is
// skipped by its Content-Length.
inline std::vector<int> statuses(std::string_view stream) {
    std::vector<int> found;
    while (stream.starts_with("HTTP/1.") && stream.size() >= 12) {
        found.push_back(std::stoi(std::string(stream.substr(9, 3))));
        auto head_end = stream.find("\r\n\r\n");
        if (head_end == std::string_view::npos) break;
        std::size_t length = 0;
        auto at = stream.find("Content-Length: ");
        if (at != std::string_view::npos && at < head_end) length = std::stoul(std::string(stream.substr(at + 16, 20)));
        stream.remove_prefix(std::min(stream.size(), head_end + 4 + length));
    }
    return found;
}

inline int status_of(std::string_view response) {
    auto s = statuses(response);
    return s.empty() ? 0 : s.front();
}

inline std::string body_of(std::string_view response) {
    auto at = response.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string() : std::string(response.substr(at + 4));
}

// The most memory this process has held at once, in bytes ("VmHWM" of /proc/self/status).
inline std::size_t peak_memory_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

}  // namespace quillmere::testing
