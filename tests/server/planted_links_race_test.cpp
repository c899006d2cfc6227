// A peer of the home network throwing random deletes, queue requests and setups at the running
// service, against a target full of planted links (to a folder outside, to a file outside, back
// to the target itself, dangling) while the worker converts what gets queued. Whatever the mix,
// the listener's music and the files outside that the service never wrote must come through:
// a delete removes only what the service writes and never through a link, a setup cannot move
// the target into or around the music or into a system folder, and an output never lands
// outside its target.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <httplib.h>

#include "common/json.h"
#include "common/lang.h"
#include "server/jobs/worker.h"
#include "server/state/service_state.h"
#include "server/storage/setup.h"
#include "support/running_service.h"
#include "support/sanitizer.h"
#include "support/sources.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quillmere {
namespace {

constexpr std::uint64_t request_count = 100'000;
// A bound on the whole barrage: on a loaded two-core machine it takes well under a minute.
constexpr auto barrage_limit = 240s;

// Every file below `folder` with its content, links listed as links (never followed).
std::map<fs::path, std::string> snapshot(const fs::path& folder) {
    std::map<fs::path, std::string> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink())
            files[it->path()] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            files[it->path()] = testing::read_file(it->path());
    }
    return files;
}

TEST(PlantedLinks, ARandomBarrageLeavesTheMusicAndEverythingOutsideTheTarget) {
    QUILLMERE_SKIP_UNDER_TSAN("a hundred thousand requests outlast the run instrumented; the delete race covers the threads");
    set_display_language(Language::En);
    testing::TempDir dir;
    const fs::path lib = dir / "lib";
    const fs::path out = dir / "out";
    const fs::path outside = dir / "outside";

    // The library: two albums of one name, a disc folder, pictures.
    for (const char* album : {"Timothy Pinkham/Greatest Hits", "Aleksi Aubry-Carlson/Greatest Hits", "Joseph Toscano/Album/CD 2"})
        testing::make_source(lib / album, testing::SourceRecipe("01.flac").seconds(0.05).volume(0.3));
    dir.write("lib/Timothy Pinkham/Greatest Hits/cover.jpg", "jpeg");
    // Outside the target: what a delete or a write must never reach, the service's own kinds of
    // files among them.
    for (const char* name : {"sentinel.txt", "precious.flac", "cover.jpg", "Greatest Hits/01.flac", "Inner/notes.md"})
        dir.write("outside/" + std::string(name), std::string("outside: ") + name);

    fs::create_directories(out);
    fs::create_directory_symlink(outside, out / "Greatest Hits");
    fs::create_directory_symlink(outside, out / "Link Out");
    fs::create_directory_symlink(".", out / "Loop");
    fs::create_directory_symlink(dir / "nowhere", out / "Dangling");
    fs::create_directories(out / "Album");
    fs::create_directory_symlink(outside / "Inner", out / "Album/CD 2");
    fs::create_symlink(outside / "precious.flac", out / "Album/01.flac");
    fs::create_symlink(outside / "cover.jpg", out / "cover.jpg");

    const auto music_before = snapshot(lib);
    const auto outside_before = snapshot(outside);

    auto state = std::make_shared<ServiceState>(dir / "setup.json", "host", SetupState{}, Settings{}, false);
    quillmere::Setup setup;
    setup.libraries = {lib.string()};
    setup.output = out.string();
    apply_setup(*state, setup);
    Settings quick;
    quick.format = Format::Flac;
    quick.target = "2fs";
    state->set_current_settings(quick);
    testing::RunningService service(state);
    Worker worker(*state);
    httplib::Client client("127.0.0.1", service.port());
    client.set_read_timeout(30, 0);

    const std::vector<fs::path> delete_paths{
        out / "Greatest Hits", out / "Greatest Hits/01.flac", out / "Link Out", out / "Link Out/precious.flac",
        out / "Link Out/Inner", out / "Loop", out / "Loop/Link Out/sentinel.txt", out / "Dangling",
        out / "Album", out / "Album/01.flac", out / "Album/CD 2", out / "Album/CD 2/notes.md", out / "cover.jpg",
        out / "Greatest Hits (Timothy Pinkham)", out / "Greatest Hits (Aleksi Aubry-Carlson)", out,
        out / "../outside", outside / "sentinel.txt", lib / "Timothy Pinkham", dir / "setup.json", "/etc/hostname",
        "relative/path", ""};
    const std::vector<fs::path> queue_paths{
        lib / "Timothy Pinkham/Greatest Hits", lib / "Aleksi Aubry-Carlson/Greatest Hits",
        lib / "Joseph Toscano/Album/CD 2", lib / "Timothy Pinkham/Greatest Hits/01.flac", lib / "Joseph Toscano",
        lib / "../outside", outside, out / "Link Out", lib / "nothing here", "/etc"};
    const std::vector<fs::path> targets{out, dir / "out2", lib, lib / "Timothy Pinkham/RAM", "/", "/etc/quillmere-test",
                                           "/var/tmp/quillmere-test", dir.path(), lib / "Joseph Toscano/Album"};
    const std::vector<fs::path> archives{"", dir / "archive", out / "archive", lib / "archive", "/usr/quillmere-test"};

    std::mt19937_64 random(20261214);
    auto pick = [&](const std::vector<fs::path>& from) { return from[random() % from.size()].string(); };
    std::map<std::string, std::uint64_t> answers;  // by request kind and status
    const auto until = std::chrono::steady_clock::now() + barrage_limit;
    std::uint64_t sent = 0;
    for (; sent < request_count && std::chrono::steady_clock::now() < until; ++sent) {
        const auto roll = random() % 100;
        std::string kind;
        auto send = [&]() -> httplib::Result {
            if (roll < 80) {
                kind = "delete";
                return client.Post("/api/output/delete", Json{{"path", pick(delete_paths)}}.dump(), "application/json");
            }
            if (roll < 92) {
                kind = "queue";
                return client.Post("/api/queue", Json{{"paths", {pick(queue_paths)}}}.dump(), "application/json");
            }
            if (roll < 96) {
                kind = "setup";
                Json body{{"libraries", {lib.string()}}, {"output", pick(targets)}, {"archiv", pick(archives)},
                          {"archiv_auto", random() % 2 == 0}};
                return client.Post("/api/setup", body.dump(), "application/json");
            }
            if (roll < 98) {
                kind = "clear";
                return client.Post("/api/queue/clear", "", "application/json");
            }
            // Back to the one target, so deletes and jobs keep meeting the planted links.
            kind = "setup back";
            return client.Post("/api/setup", Json{{"libraries", {lib.string()}}, {"output", out.string()}}.dump(),
                               "application/json");
        };
        const httplib::Result res = send();
        ASSERT_TRUE(res) << kind << " request " << sent << " got no answer";
        ++answers[kind + " " + std::to_string(res->status)];
    }
    std::cout << "requests: " << sent << '\n';
    for (const auto& [what, count] : answers) std::cout << "  " << what << ": " << count << '\n';
    EXPECT_EQ(sent, request_count) << "the barrage did not end within its bound";

    client.Post("/api/quiet?on=1", "", "application/json");
    EXPECT_EQ(snapshot(lib), music_before) << "the music is untouched";
    EXPECT_EQ(snapshot(outside), outside_before) << "nothing outside the target was removed or written";
    EXPECT_TRUE(fs::exists("/etc/hostname"));
    for (const char* refused : {"/etc/quillmere-test", "/var/tmp/quillmere-test", "/usr/quillmere-test"})
        EXPECT_FALSE(fs::exists(refused)) << refused;
    EXPECT_FALSE(fs::exists(lib / "Timothy Pinkham/RAM"));
    EXPECT_FALSE(fs::exists(lib / "archive"));
}

}  // namespace
}  // namespace quillmere
