// The real service on a free loopback port in the test's own process, stopped when it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "server/http_service.h"
#include "server/state.h"

namespace quillmere::testing {

class RunningService {
public:
    explicit RunningService(std::shared_ptr<ServiceState> state, HttpOptions options = {})
        : service_(std::move(state), std::move(options)),
          port_(service_.bind("127.0.0.1", 0)),
          thread_([this] { service_.serve(); }) {}
    ~RunningService() {
        service_.stop();
        thread_.join();
    }
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    // The port the system chose; the service answers on it from now on.
    std::uint16_t port() const { return port_; }

private:
    HttpService service_;
    std::uint16_t port_;
    std::thread thread_;
};

}  // namespace quillmere::testing
