// The status poll while the service works hard: 20 open pages poll /api/status over kept-alive
// connections while a DSD128 conversion keeps both cores busy and an album of 20 tracks is being
// queued (its sources probed). Reports the poll's 50th and 99th percentile answer times and how
// long the album took to queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "server/http/http_service.h"
#include "server/routes.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"
#include "server/jobs/status.h"
#include "server/jobs/worker.h"
#include "tests/bench/percentile.h"
#include "tests/support/raw_http.h"
#include "tests/support/sources.h"
#include "tests/support/temp_dir.h"

namespace quillmere {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollers = 20;
constexpr int kAlbumTracks = 20;
// Polling lasts this long per iteration, and the album is queued 1 s in, so that request falls
// inside the polling window.
constexpr auto kRunTime = std::chrono::seconds(5);

// The folder comes from the file's parent and the name from its filename, so callers pass one full
// path.
void make_track(const std::filesystem::path& file, int seconds) {
    testing::make_source(file.parent_path(),
                         testing::SourceRecipe(file.filename()).seconds(seconds).signal({"pinknoise"}).volume(0.3));
}

// The stage of the job at work, or nothing.
std::string running_stage(const ServiceState& state) {
    // Returns the stage of the first Running item it meets, and an empty string while none runs,
    // which keeps the wait loop below sleeping.
    for (const QueueItem& item : state.queue.items())
        if (item.state == JobState::Running) return item.control->progress.stage();
    return {};
}

void BM_StatusWhileConverting(benchmark::State& bench) {
    testing::TempDir dir;
    // The 120 s track keeps a conversion busy, while the 20 one-second album tracks (101.flac to
    // 120.flac) make queueing cost mostly probing.
    make_track(dir / "lib/Long/01.flac", 120);
    for (int t = 1; t <= kAlbumTracks; ++t) make_track(dir / "lib/Album" / (std::to_string(100 + t) + ".flac"), 1);
    auto state = std::make_shared<ServiceState>(dir / "setup.json", "host", SetupState{}, Settings{}, false);
    Setup setup;
    setup.libraries = {(dir / "lib").string()};
    setup.output = (dir / "out").string();
    apply_setup(*state, setup);
    Settings dsd128;
    dsd128.dsd = 128;
    state->set_current_settings(dsd128);
    // The worker exists before anything is queued, so the long track starts converting as soon as
    // it is posted.
    Worker worker(*state);
    HttpService service(router(*state));
    const std::uint16_t port = service.bind("127.0.0.1", 0);
    std::thread server([&] { service.serve(); });

    auto request = [&](const std::string& text) {
        testing::RawConnection c(port, "127.0.8.1");
        c.send(text);
        return c.read_response();
    };
    // Posts {"paths": [folder]}, with Content-Length taken from the dumped body, and returns the
    // raw answer once the call completes.
    auto queue = [&](const std::filesystem::path& folder) {
        const std::string body = Json{{"paths", {folder.string()}}}.dump();
        return request("POST /api/queue HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    queue(dir / "lib/Long");
    // Until the modulator runs on both cores.
    while (running_stage(*state) != "Modulator") std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::vector<double> polls;
    double queue_ms = 0;
    std::atomic<int> errors{0};
    for (auto _ : bench) {
        // Each poller writes only its own vector, so no lock is needed; the vectors are merged
        // only after every thread has joined.
        std::vector<std::vector<double>> times(kPollers);
        std::vector<std::thread> clients;
        const auto until = Clock::now() + kRunTime;
        for (int c = 0; c < kPollers; ++c)
            clients.emplace_back([&, c] {
                const std::string source = "127.0.9." + std::to_string(c + 1);
                testing::RawConnection connection(port, source.c_str());
                while (Clock::now() < until) {
                    auto begin = Clock::now();
                    connection.send("GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
                    auto answer = connection.read_response();
                    // On an answer other than 200 the poller counts one error and stops polling,
                    // but keeps the times it has already recorded.
                    if (testing::status_of(answer) != 200) {
                        ++errors;
                        return;
                    }
                    times[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                    // A page polls once a second; this is a hundred pages' worth.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        // This gives the pollers a second of load before the album is queued, so the queue is
        // timed while they are running.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto begin = Clock::now();
        queue(dir / "lib/Album");
        // Times the whole POST round trip, including the probing of all 20 sources.
        queue_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        for (auto& t : clients) t.join();
        for (const auto& t : times) polls.insert(polls.end(), t.begin(), t.end());
    }
    // This is checked after polling, so the counter below is 1 only if the modulator is still at
    // work once the polls have finished.
    const bool still_converting = running_stage(*state) == "Modulator";
    service.stop();
    server.join();

    bench.counters["polls"] = static_cast<double>(polls.size());
    bench.counters["status_p50_ms"] = testing::percentile(polls, 0.50);
    // Nearest rank: with 1000 polls the index is 0.99 × 999 = 989.01, truncated to 989 in the
    // sorted list.
    bench.counters["status_p99_ms"] = testing::percentile(polls, 0.99);
    bench.counters["queue_20_tracks_ms"] = queue_ms;
    bench.counters["errors"] = errors.load();
    bench.counters["converting_throughout"] = still_converting ? 1 : 0;
}
BENCHMARK(BM_StatusWhileConverting)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillmere
