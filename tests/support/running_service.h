// The real service on a free loopback port in the test's own process, stopped when it goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "server/http/http_service.h"
#include "server/routes.h"
#include "server/state/service_state.h"

namespace quillmere::testing {

class RunningService {
public:
    explicit RunningService(std::shared_ptr<ServiceState> state, HttpOptions options = {})
        : service_([state](std::string_view method, std::string_view target,
                           std::string_view body) { return route(*state, method, target, body); },
                   std::move(options)),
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

// The control (stop, pause, progress) of the job at work, or null when none runs.
inline std::shared_ptr<JobControl> running_job(const ServiceState& state) {
    for (const QueueItem& item : state.queue.items())
        if (item.state == JobState::Running) return item.control;
    return nullptr;
}

}  // namespace quillmere::testing
