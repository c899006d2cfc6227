// The library as the page uses it, through the real HTTP interface: listing an album folder of
// 100 tracks (each probed for its tags and length) and searching an index of 100 000 folders,
// with the time that index takes to build. Goals: a listing under 100 ms, a search under 10 ms,
// the index ready in under 5 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/json.h"
#include "server/http/http_service.h"
#include "server/library/search.h"
#include "server/routes.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"
#include "tests/support/raw_http.h"
#include "tests/support/sources.h"
#include "tests/support/temp_dir.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTracks = 100;
constexpr int kArtists = 100;
constexpr int kAlbumsPerArtist = 999;  // with the artists' own folders: 100 000 folders

std::string encoded(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The service on a loopback port with `library` as its one music folder.
struct Service {
    explicit Service(const testing::TempDir& dir, const fs::path& library) {
        state = std::make_shared<ServiceState>(dir / "setup.json", "host", SetupState{}, Settings{}, false);
        Setup setup;
        setup.libraries = {library.string()};
        setup.output = (dir / "out").string();
        fs::create_directories(dir / "out");
        apply_setup(*state, setup);
        rebuild_search_index(*state);
        service = std::make_unique<HttpService>(router(*state));
        port = service->bind("127.0.0.1", 0);
        thread = std::thread([this] { service->serve(); });
    }
    ~Service() {
        service->stop();
        thread.join();
    }
    bool index_ready() { return state->search.find({}, 0).second; }
    std::shared_ptr<ServiceState> state;
    std::unique_ptr<HttpService> service;
    std::uint16_t port = 0;
    std::thread thread;
};

std::string get(testing::RawConnection& connection, const std::string& target) {
    connection.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return connection.read_response();
}

void BM_BrowseAlbumOf100Tracks(benchmark::State& bench) {
    testing::TempDir dir;
    const fs::path album = dir / "lib/Artist - Album (2001)";
    for (int t = 1; t <= kTracks; ++t)
        testing::make_source(album, testing::SourceRecipe(fmt::format("{:03} Track {}.flac", t, t))
                                        .tags({fmt::format("TITLE=Track {}", t)}));
    Service service(dir, dir / "lib");
    testing::RawConnection connection(service.port);
    const std::string target = "/api/browse?path=" + encoded(fs::canonical(album).string());
    for (auto _ : bench) {
        const std::string answer = get(connection, target);
        if (testing::status_of(answer) != 200 || Json::parse(testing::body_of(answer))["tracks"].size() != kTracks)
            bench.SkipWithError("the listing is wrong");
    }
}
BENCHMARK(BM_BrowseAlbumOf100Tracks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Search100000Folders(benchmark::State& bench) {
    testing::TempDir dir;
    const fs::path library = dir / "lib";
    for (int a = 0; a < kArtists; ++a)
        for (int b = 0; b < kAlbumsPerArtist; ++b)
            fs::create_directories(library / fmt::format("Artist {}", a) / fmt::format("Album {} of Artist {}", b, a));
    Service service(dir, library);
    // The service started a build at its setup; this one is timed from its start.
    while (!service.index_ready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto begin = Clock::now();
    rebuild_search_index(*service.state);
    while (!service.index_ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double index_seconds = std::chrono::duration<double>(Clock::now() - begin).count();

    testing::RawConnection connection(service.port);
    // Two words that few names hold, so the whole index is read for each search.
    const std::string target = "/api/search?q=" + encoded("album 998 of artist 77");
    for (auto _ : bench) {
        const std::string answer = get(connection, target);
        if (testing::status_of(answer) != 200 || Json::parse(testing::body_of(answer))["hits"].size() != 1)
            bench.SkipWithError("the search is wrong");
    }
    bench.counters["index_ready_s"] = index_seconds;
    bench.counters["folders"] = static_cast<double>(service.state->search.size());
}
BENCHMARK(BM_Search100000Folders)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillmere
