// The service under the load of a busy household: 20 clients polling the sound settings over
// kept-alive connections (as open pages poll the status) while 5 others keep saving settings.
// Reports requests per second and the 50th and 99th percentile answer times of each kind.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/http/http_service.h"
#include "server/routes.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"
#include "tests/bench/percentile.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_dir.h"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollers = 20;
constexpr int kPosters = 5;
constexpr auto kRunTime = std::chrono::seconds(5);

// Runs the service on a loopback port with 25 client threads for five seconds per iteration, then
// checks that the setup file left on disk holds the same sound settings as the state in memory.
void BM_HttpPollAndSave(benchmark::State& state) {
    testing::TempDir dir;
    auto service_state =
        std::make_shared<ServiceState>(dir / "quillmere-einrichtung.json", "host", SetupState{}, Settings{}, false);
    HttpService service(router(*service_state));
    // Port 0 lets the system pick a free port; the one bound is returned and handed to every
    // client.
    const std::uint16_t port = service.bind("127.0.0.1", 0);
    // serve() blocks until stop() is called at the end, so it runs on its own thread, which is
    // joined after stopping.
    std::thread server([&] { service.serve(); });

    std::vector<double> polls, posts;
    std::atomic<int> errors{0};
    for (auto _ : state) {
        // One vector per client, so each thread appends without a lock; they are merged only after
        // all clients are joined.
        std::vector<std::vector<double>> times(kPollers + kPosters);
        std::vector<std::thread> clients;
        const auto until = Clock::now() + kRunTime;
        for (int c = 0; c < kPollers + kPosters; ++c) {
            clients.emplace_back([&, c] {
                // Every client is a device of its own, as in a home network.
                const std::string source = "127.0.7." + std::to_string(c + 1);
                testing::RawConnection connection(port, source.c_str());
                const bool poster = c >= kPollers;
                // Gains cycle from -1 to -10: client 23 sends {"gain":"-4"}.
                const std::string body = R"({"gain":"-)" + std::to_string(c % 10 + 1) + R"("})";
                const std::string request =
                    poster ? "POST /api/settings HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body
                           : "GET /api/settings HTTP/1.1\r\nHost: localhost\r\n\r\n";
                while (Clock::now() < until) {
                    auto begin = Clock::now();
                    connection.send(request);
                    auto answer = connection.read_response();
                    auto took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
                    // A client that gets any status other than 200 counts one error and stops for
                    // the rest of the iteration; the times it recorded before stay in the results.
                    if (testing::status_of(answer) != 200) {
                        ++errors;
                        return;
                    }
                    times[c].push_back(took);
                }
            });
        }
        for (auto& t : clients) t.join();
        // Clients below kPollers are pollers, the rest posters.
        for (int c = 0; c < kPollers + kPosters; ++c)
            (c < kPollers ? polls : posts).insert((c < kPollers ? polls : posts).end(), times[c].begin(), times[c].end());
    }
    service.stop();
    server.join();

    bool file_valid = false;
    try {
        // Read after the server has stopped, so no save can still be running; a file that cannot
        // be read or parsed leaves file_valid false.
        file_valid = read_setup(testing::read_file(service_state->setup_path)).klang == service_state->current_settings();
    } catch (const std::exception&) {
    }
    // The rates divide by the planned run time, five seconds per iteration, not by the time
    // measured.
    const double seconds = std::chrono::duration<double>(kRunTime).count() * static_cast<double>(state.iterations());
    std::vector<double> all = polls;
    all.insert(all.end(), posts.begin(), posts.end());
    state.counters["all_p99_ms"] = testing::percentile(all, 0.99);
    state.counters["req_per_s"] = static_cast<double>(polls.size() + posts.size()) / seconds;
    state.counters["poll_p50_ms"] = testing::percentile(polls, 0.50);
    state.counters["poll_p99_ms"] = testing::percentile(polls, 0.99);
    state.counters["save_per_s"] = static_cast<double>(posts.size()) / seconds;
    state.counters["save_p50_ms"] = testing::percentile(posts, 0.50);
    state.counters["save_p99_ms"] = testing::percentile(posts, 0.99);
    state.counters["errors"] = errors.load();
    state.counters["file_valid"] = file_valid ? 1 : 0;
}
BENCHMARK(BM_HttpPollAndSave)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillmere
