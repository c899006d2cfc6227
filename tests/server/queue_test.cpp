// The queue and its worker through the real HTTP interface: albums queued, converted and judged by
// the real decoders, removed, cancelled, paused, taken from and copied to the archive.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <httplib.h>

#include "common/lang.h"
#include "common/process.h"
#include "engine/pipeline.h"
#include "io/dsf.h"
#include "server/http/http_service.h"
#include "server/page/page.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"
#include "server/jobs/status.h"
#include "server/jobs/worker.h"
#include "support/eventually.h"
#include "support/running_service.h"
#include "support/sources.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quillmere {
namespace {

using testing::TempDir;
using testing::tool;

// Makes `seconds` of stereo 16-bit 44.1 kHz sine as FLAC.
void make_track(const fs::path& file, int seconds, int hz) {
    // The recipe is named after the file and made in the file's own folder, so each call adds one
    // track of `seconds` at a sine of `hz`, always at volume 0.3.
    testing::make_source(file.parent_path(), testing::SourceRecipe(file.filename())
                                                 .seconds(seconds)
                                                 .signal({"sine", std::to_string(hz)})
                                                 .volume(0.3));
}

// The sampling rate a DSF file states in its "fmt " chunk; 0 for anything else.
std::uint32_t dsf_rate(const fs::path& file) {
    // A file that is not DSF gives an empty header, so the rate comparisons below fail cleanly
    // instead of throwing.
    const auto header = read_dsf_header(file);
    return header ? header->rate : 0;
}

// Each test gets a fresh temporary folder holding a three-track album with a picture. It also gets
// a service state set up for that library and an output folder, a worker, the HTTP service on its
// own port, and a client talking to it.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // German, because the tests compare the service's German state names and messages
        // ("wartet", "laeuft", "fertig", "vorhanden").
        set_display_language(Language::De);
        // Three tracks of 2 s each, at 300, 600 and 900 Hz, named 01.flac to 03.flac.
        for (int i = 1; i <= 3; ++i) make_track(album / ("0" + std::to_string(i) + ".flac"), 2, 300 * i);
        dir.write("lib/Artist/Album/cover.jpg", "not really a picture, copied all the same");
        state = std::make_shared<ServiceState>(dir / "setup.json", "host", SetupState{}, Settings{}, false);
        quillmere::Setup setup;
        setup.libraries = {(dir / "lib").string()};
        setup.output = (dir / "out").string();
        // `with_archive` is read here, so a derived fixture must set it before calling this SetUp,
        // as ArchiveQueueTest does.
        if (with_archive) setup.archiv = (dir / "archive").string();
        setup.archiv_auto = with_archive;
        apply_setup(*state, setup);
        Settings flac;
        flac.format = Format::Flac;
        // Under "2fs" the status shows "PCM 2fS · FLAC", and the first test expects an 88200 Hz
        // result.
        flac.target = "2fs";
        state->set_current_settings(flac);

        worker = std::make_unique<Worker>(*state);
        service = std::make_unique<testing::RunningService>(state);
        port = service->port();
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
    }
    void TearDown() override {
        // The service is stopped before the worker.
        service.reset();
        worker.reset();
    }

    // A missing answer throws. Any answer is parsed as JSON whatever its status, so 400 error
    // bodies come back as objects too.
    Json post(const std::string& path, const std::string& body = "") {
        auto res = client->Post(path.c_str(), body, "application/json");
        if (!res) throw std::runtime_error("no answer to " + path);
        return Json::parse(res->body);
    }
    // Queues one folder or file as a one-element `paths` array and returns the service's answer
    // with its counts of added and skipped items.
    Json queue_album(const fs::path& folder) { return post("/api/queue", Json{{"paths", {folder.string()}}}.dump()); }
    Json status() {
        auto res = client->Get("/api/status");
        if (!res) throw std::runtime_error("no status");
        return Json::parse(res->body);
    }
    // Polls the status until `done` holds for it; fails the test after `limit`.
    Json wait_for(const std::function<bool(const Json&)>& done, std::chrono::seconds limit = 60s) {
        // `s` is overwritten on every poll, so a failure reports the last status actually seen.
        Json s;
        EXPECT_TRUE(testing::eventually("the awaited status", [&] { return done(s = status()); }, limit))
            << "last status " << s.dump();
        return s;
    }
    // True for an empty queue as well, since no item contradicts it.
    static bool all_in(const Json& s, const char* state_name) {
        for (const auto& item : s["queue"])
            if (item["state"] != state_name) return false;
        return true;
    }
    // Nothing waits and nothing runs.
    static bool idle(const Json& s) {
        // Finished, present or failed items all count as idle, so a wait on this ends whatever the
        // outcome, and the test then checks each state itself.
        for (const auto& item : s["queue"])
            if (item["state"] == "wartet" || item["state"] == "laeuft") return false;
        return true;
    }
    // The states in queue order, used to compare the whole queue at once.
    static std::vector<std::string> states(const Json& s) {
        std::vector<std::string> names;
        for (const auto& item : s["queue"]) names.push_back(item["state"]);
        return names;
    }
    // Waits for a running DSD modulation whose fraction has started to move.
    Json wait_for_modulation() {
        // A positive fraction means the modulator is really working, so a pause or a cancel lands
        // in the middle of the job, not before it starts.
        return wait_for([](const Json& s) {
            return !s["current"].is_null() && s["current"]["stage"] == "Modulator" &&
                   s["current"]["fraction"].is_number() && s["current"]["fraction"].get<double>() > 0;
        });
    }
    void use_dsd(std::uint32_t rate) {
        // A fresh Settings with only `dsd` set, so the FLAC format and "2fs" target from SetUp do
        // not carry over.
        Settings dsd;
        dsd.dsd = rate;
        state->set_current_settings(dsd);
    }

    // `dir` is declared before `album` and `out`, which are built from it, so this order of
    // members is needed.
    bool with_archive = false;
    TempDir dir;
    fs::path album = dir / "lib/Artist/Album";
    // Where the worker is expected to write the album: the output folder plus the album folder's
    // name.
    fs::path out = dir / "out/Album";
    std::shared_ptr<ServiceState> state;
    std::unique_ptr<Worker> worker;
    std::unique_ptr<testing::RunningService> service;
    std::uint16_t port = 0;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(QueueTest, AnAlbumIsConvertedOnceAndThenFoundPresent) {
    // Quiet first, so the worker starts nothing and both queue answers below see only waiting
    // items.
    post("/api/quiet?on=1");
    EXPECT_EQ(queue_album(album), Json::parse(R"({"added":3,"reasons":[],"skipped":0})"));
    EXPECT_EQ(queue_album(album),
              Json::parse(R"({"added":0,"reasons":[{"count":3,"reason":"wartet schon oder läuft gerade"}],"skipped":3})"))
        << "still waiting: nothing is added twice, and the answer says why";
    Json s = status();
    EXPECT_TRUE(s["current"].is_null()) << "nothing runs while only waiting items are queued";
    EXPECT_EQ(states(s), (std::vector<std::string>{"wartet", "wartet", "wartet"}));
    EXPECT_EQ(s["queue"][0]["target"], "PCM 2fS · FLAC");
    EXPECT_EQ(s["queue"][0]["title"], "01");
    EXPECT_EQ(s["queue"][0]["album"], "Album") << "completed from the folder name";
    EXPECT_EQ(s["queue"][0]["seconds"], 2.0);

    // Turning quiet off lets the worker take the three waiting items.
    post("/api/quiet?on=0");
    s = wait_for([](const Json& s) { return all_in(s, "fertig"); });
    for (int i = 1; i <= 3; ++i) {
        auto file = out / ("0" + std::to_string(i) + ".flac");
        SCOPED_TRACE(file);
        // `flac -t` decodes the whole file and fails the helper on a broken stream; 88200 is twice
        // the 44100 Hz the third check expects from "2fs".
        tool("flac", {"-s", "-t", file.string()});
        EXPECT_EQ(tool("metaflac", {"--show-sample-rate", file.string()}), "88200\n");
    }
    EXPECT_TRUE(fs::exists(out / "cover.jpg")) << "the pictures travel with the album";
    EXPECT_NE(s["queue"][0]["message"].get<std::string>().find(" s gerechnet · "), std::string::npos);
    EXPECT_GT(s["queue"][0]["elapsed"].get<double>(), 0.0);

    // Queued again once done: each job finds its output and ends as already present.
    EXPECT_EQ(queue_album(album)["added"], 3);
    // The three old items stay in the queue, so the new ones are at indices 3 to 5; waiting on the
    // last one means all three have been judged.
    s = wait_for([](const Json& s) { return s["queue"].size() == 6 && s["queue"][5]["state"] == "vorhanden"; });
    EXPECT_EQ(s["queue"][3]["message"], "existiert schon");
    // Clear empties the queue of finished items too, as the next line checks.
    EXPECT_EQ(post("/api/queue/clear"), Json::parse(R"({"ok":true})"));
    EXPECT_TRUE(status()["queue"].empty());
}

// A link planted in the target where an album's folder goes once redirected the album's tracks
// and picture to where it points. The link is not the album's folder: the album takes a folder of
// its own beside it, and nothing is written where the link points.
TEST_F(QueueTest, ALinkPlantedInTheTargetRedirectsNothing) {
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(dir / "out");
    // The link sits exactly where the output folder named after the album would go.
    fs::create_directory_symlink(elsewhere, dir / "out/Album");
    queue_album(album);
    // Waiting for idle, not for all "fertig", so a failed job also ends the wait and is reported
    // item by item below.
    const Json s = wait_for(idle);
    ASSERT_EQ(s["queue"].size(), 3u);
    for (const auto& item : s["queue"]) {
        SCOPED_TRACE(item.dump());
        EXPECT_EQ(item["state"], "fertig");
    }
    // The album steps aside to a folder named after the album with its artist in brackets.
    for (const char* track : {"01.flac", "02.flac", "03.flac"}) EXPECT_TRUE(fs::is_regular_file(dir / "out/Album (Artist)" / track));
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "no track, part file or picture where the link points";
    EXPECT_TRUE(fs::is_symlink(dir / "out/Album")) << "the link itself is left alone";
}

TEST_F(QueueTest, WaitingItemsAreRemovedAndARunningOneIsCancelled) {
    // 60 s at DSD128 keeps the first job running long enough to be cancelled in the middle; the 1
    // s second track is only there to be removed while it waits.
    make_track(dir / "lib/Long/01.flac", 60, 440);
    make_track(dir / "lib/Long/02.flac", 1, 440);
    use_dsd(128);
    // Held by quiet, the second item is still waiting when removed, so the answer says nothing was
    // cancelled.
    post("/api/quiet?on=1");
    queue_album(dir / "lib/Long");
    Json s = status();
    const auto first = s["queue"][0]["id"].get<std::uint64_t>();
    const auto second = s["queue"][1]["id"].get<std::uint64_t>();
    EXPECT_EQ(post("/api/queue/remove?id=" + std::to_string(second)), Json::parse(R"({"cancelling":false,"ok":true})"));
    EXPECT_EQ(status()["queue"].size(), 1u);

    post("/api/quiet?on=0");
    // Only once the modulator has made progress is the first item really running, so removing it
    // answers `"cancelling":true`.
    wait_for_modulation();
    EXPECT_EQ(post("/api/queue/remove?id=" + std::to_string(first)), Json::parse(R"({"cancelling":true,"ok":true})"));
    wait_for([](const Json& s) { return s["queue"].empty(); });
    EXPECT_FALSE(fs::exists(dir / "out/Long/01.dsf"));
    // Cancelling removes the unfinished part file as well as leaving no finished output.
    EXPECT_FALSE(fs::exists(part_path(dir / "out/Long/01.dsf"))) << "the partial file is deleted";
    auto log = state->log.lines();
    // The cancellation is logged with a two-space indent and the source's full path.
    EXPECT_NE(std::find(log.begin(), log.end(), "  abgebrochen: " + (dir / "lib/Long/01.flac").string()), log.end());
    // An unknown or unreadable id is no error.
    for (const char* id : {"999", "x", "", "-1"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(post(std::string("/api/queue/remove?id=") + id), Json::parse(R"({"cancelling":false,"ok":true})"));
    }
}

TEST_F(QueueTest, QuietModePausesTheModulationAndHoldsTheNextJob) {
    // One channel, so one modulator: once it waits at the job's gate, nothing of the job moves.
    testing::make_source(dir / "lib/Long",
                         testing::SourceRecipe("01.flac").seconds(60).channels(1).signal({"sine", "440"}).volume(0.3));
    make_track(dir / "lib/Long/02.flac", 1, 440);
    use_dsd(128);
    // Queued without quiet, so the long track starts at once.
    queue_album(dir / "lib/Long");
    wait_for_modulation();
    EXPECT_EQ(post("/api/quiet?on=true"), Json::parse(R"({"quiet":true})"));
    // The running job's control block, whose pause gate and progress counter the test reads
    // directly.
    const std::shared_ptr<JobControl> job = testing::running_job(*state);
    ASSERT_TRUE(job);
    // The modulator stops at its next checkpoint, where it waits at the gate.
    ASSERT_TRUE(testing::eventually("the modulator to wait at the pause gate",
                                    [&] { return job->pause.holding() == 1; }, 60s));
    // Progress at the moment the gate holds, compared after the status calls to show nothing moved
    // meanwhile.
    const auto paused = job->progress.done.load();
    Json s = status();
    EXPECT_EQ(states(s), (std::vector<std::string>{"laeuft", "wartet"}));
    EXPECT_TRUE(s["current"]["eta"].is_null()) << "no estimate while quiet";
    EXPECT_EQ(job->pause.holding(), 1u);
    EXPECT_EQ(job->progress.done.load(), paused) << "a held modulator does not go on";

    // Only "true" and "1" turn it on.
    for (const char* value : {"yes", "TRUE", "2", ""}) {
        SCOPED_TRACE(value);
        // Each value that is not accepted switches quiet off, so it is turned back on at once to
        // keep the modulator held for the next value.
        EXPECT_EQ(post(std::string("/api/quiet?on=") + value), Json::parse(R"({"quiet":false})"));
        post("/api/quiet?on=1");
    }
    post("/api/quiet?on=0");
    // After quiet is lifted the held modulator goes on, shown by progress passing the value it had
    // while paused.
    wait_for([&](const Json&) { return job->progress.done.load() > paused; });
    // Cancels the long running job by the id taken from the earlier status; only the short second
    // track is then left to finish.
    post("/api/queue/remove?id=" + std::to_string(s["queue"][0]["id"].get<std::uint64_t>()));
    wait_for([](const Json& s) { return s["queue"].size() == 1 && s["queue"][0]["state"] == "fertig"; });
}

TEST_F(QueueTest, AGaplessAlbumEqualsTheConvertersOwn) {
    Settings gapless;
    gapless.dsd = 64;
    gapless.gapless = true;
    state->set_current_settings(gapless);
    queue_album(album);
    Json s = wait_for([](const Json& s) { return all_in(s, "fertig"); });
    // With `gapless` set the target label reads "am Stück".
    EXPECT_EQ(s["queue"][0]["target"], "DSD64 · am Stück");
    // The same album through the command-line converter, one process, modulator handed on.
    tool(QUILLMERE_CONVERT_BINARY, {"--format", "dsf", "--dsd", "64", "--gapless", album.string(), (dir / "cli").string()});
    for (int i = 1; i <= 3; ++i) {
        const std::string name = "0" + std::to_string(i) + ".dsf";
        SCOPED_TRACE(name);
        EXPECT_EQ(testing::read_file(out / name), testing::read_file(dir / "cli/Album" / name));
    }
}

TEST_F(QueueTest, RouterEdgeCases) {
    struct Case {
        const char* method;
        const char* target;
        std::string body;
        int status;
        std::string answer;  // empty: not compared
    };
    // The cases show that paths are matched exactly (case, trailing slash, method) while query
    // strings are ignored, that query values are percent-decoded ("%74rue" turns quiet on), that
    // "on=1&on=0" leaves quiet off, and that "lib/../setup.json" is refused as an invalid path
    // rather than as one outside the library.
    const Case cases[] = {
        {"GET", "/api/status?x=1", "", 200, ""},
        {"GET", "/API/STATUS", "", 404, ""},
        {"GET", "/api/status/", "", 404, ""},
        {"HEAD", "/api/status", "", 404, ""},
        {"GET", "/", "", 200, ""},
        {"GET", "/index.html?x=1", "", 200, ""},
        {"GET", "/index.htm", "", 404, ""},
        {"POST", "/", "", 404, ""},
        {"POST", "/api/queue", R"({"paths": []})", 200, R"({"added":0,"reasons":[],"skipped":0})"},
        {"POST", "/api/queue", "{}", 400, ""},
        {"POST", "/api/queue", "{\"paths\": [\"\xC3\"]}", 400, R"({"error":"stream did not contain valid UTF-8"})"},
        {"POST", "/api/quiet?on=%74rue", "", 200, R"({"quiet":true})"},
        {"POST", "/api/quiet?on=1&on=0", "", 200, R"({"quiet":false})"},
        {"POST", "/api/queue/remove?id=%2B7", "", 200, R"({"cancelling":false,"ok":true})"},
        {"POST", "/api/queue", R"({"paths": ["/elsewhere"]})", 400,
         R"({"error":"Pfad nicht gefunden: No such file or directory"})"},
        {"POST", "/api/queue", Json{{"paths", {(dir / "lib/../setup.json").string()}}}.dump(), 400,
         R"({"error":"ungültiger Pfad"})"},
        {"POST", "/api/queue", Json{{"paths", {(dir / "setup.json").string()}}}.dump(), 400,
         R"({"error":"Pfad liegt außerhalb der freigegebenen Ordner"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
        httplib::Request req;
        req.method = c.method;
        req.path = c.target;
        req.body = c.body;
        // A hand-built request goes out with the method and target exactly as given, which is how
        // HEAD and the odd paths reach the router.
        auto res = client->send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(res->body, c.answer);
        }
    }
    // The 400 for `{}` is left unchecked in the table; its body is checked here for naming the
    // missing field.
    auto res = client->Post("/api/queue", "{}", "application/json");
    EXPECT_NE(res->body.find("missing field `paths`"), std::string::npos) << res->body;
    // The page: the compiled text, never cached, and the status stamps exactly what was served.
    auto page = client->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(page->body, page_text());
    EXPECT_EQ(page->body.rfind("<!doctype html>", 0), 0u);
    // The status's `ui` stamp is computed from the page body just served, so a client can tell
    // whether its page is current.
    EXPECT_EQ(status()["ui"], page_stamp(page->body));
    // With the queue's own members only, sorted, and the log's last lines.
    Json s = status();
    for (const char* key : {"archiv", "can_quit", "current", "disk", "host", "kopie", "lang", "lang_set", "log",
                            "output", "problem", "queue", "quiet", "setup_needed", "ui"})
        EXPECT_TRUE(s.contains(key)) << key;
    // Together with the checks above, a count of 15 means there is no member beyond the listed
    // ones.
    EXPECT_EQ(s.size(), 15u);
    EXPECT_EQ(s["problem"], "");
    EXPECT_EQ(s["setup_needed"], false);
    EXPECT_EQ(s["output"], (dir / "out").string());
}

TEST_F(QueueTest, ManyClientsAtOnceNeitherLoseNorRepeatAJob) {
    // Six albums of two short tracks, queued from several threads while others remove items and
    // poll the status.
    for (int a = 0; a < 6; ++a)
        for (int t = 1; t <= 2; ++t) make_track(dir / ("lib/Many/A" + std::to_string(a)) / ("0" + std::to_string(t) + ".flac"), 1, 200 + 50 * t);
    std::atomic<bool> polling{true};
    std::atomic<int> two_running{0};
    std::set<std::uint64_t> removed;
    std::mutex removed_lock;
    std::vector<std::thread> threads;
    for (int a = 0; a < 6; ++a)
        threads.emplace_back([&, a] {
            // Each thread uses its own client instead of sharing the fixture's.
            httplib::Client own("127.0.0.1", port);
            own.Post("/api/queue", Json{{"paths", {(dir / ("lib/Many/A" + std::to_string(a))).string()}}}.dump(),
                     "application/json");
        });
    threads.emplace_back([&] {
        httplib::Client own("127.0.0.1", port);
        // Removes ids 2, 5, 8 and 11, each only after it has appeared in the status.
        for (std::uint64_t id = 2; id <= 12; id += 3) {
            // Once the item exists, removing it takes it out whatever its state (a running one
            // after the engine stops).
            for (bool queued = false; !queued;) {
                auto res = own.Get("/api/status");
                // A failed status request is simply tried again, as is an id that has not appeared
                // yet.
                if (!res) continue;
                const Json answer = Json::parse(res->body);
                for (const auto& item : answer["queue"]) queued = queued || item["id"] == id;
            }
            auto res = own.Post(("/api/queue/remove?id=" + std::to_string(id)).c_str(), "", "application/json");
            // Only a 200 answer counts as removed, so the final tally does not depend on requests
            // that got no answer.
            if (res && res->status == 200) {
                std::lock_guard guard(removed_lock);
                removed.insert(id);
            }
        }
    });
    std::thread poller([&] {
        httplib::Client own("127.0.0.1", port);
        while (polling) {
            auto res = own.Get("/api/status");
            if (!res) continue;
            auto names = states(Json::parse(res->body));
            // Counts every status snapshot that shows more than one running item.
            if (std::count(names.begin(), names.end(), "laeuft") > 1) ++two_running;
        }
    });
    for (auto& t : threads) t.join();
    Json s = wait_for(idle);
    // The poller is stopped only after the queue is idle, so it watches the whole run.
    polling = false;
    poller.join();

    EXPECT_EQ(two_running, 0);
    std::set<std::uint64_t> finished;
    for (const auto& item : s["queue"]) {
        EXPECT_EQ(item["state"], "fertig") << item.dump();
        finished.insert(item["id"].get<std::uint64_t>());
    }
    // Every id from 1 to 12 was either removed or converted, none both.
    std::set<std::uint64_t> all = finished;
    all.insert(removed.begin(), removed.end());
    EXPECT_EQ(all.size(), 12u);
    // The union of 12 ids together with a sum of 12 means the removed and finished ids do not
    // overlap and none is missing.
    EXPECT_EQ(finished.size() + removed.size(), 12u);
    // No source was started twice.
    std::map<std::string, int> starts;
    for (const auto& line : state->log.lines())
        if (line.rfind("▶ ", 0) == 0) ++starts[line];
    for (const auto& [line, count] : starts) EXPECT_EQ(count, 1) << line;
}

class ArchiveQueueTest : public QueueTest {
protected:
    // `with_archive` is set before the base SetUp so that apply_setup receives the archive folder
    // with automatic archiving on; DSD64 then replaces the FLAC settings.
    void SetUp() override {
        with_archive = true;
        QueueTest::SetUp();
        use_dsd(64);
    }
    // The album's folder in the archive, named like its folder in the output.
    fs::path archived = dir / "archive/Album";
};

TEST_F(ArchiveQueueTest, ResultsAreArchivedAndReusedWhenTheRateMatches) {
    queue_album(album);
    wait_for([](const Json& s) { return all_in(s, "fertig"); });
    for (const char* name : {"01.dsf", "02.dsf", "03.dsf", "cover.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(testing::read_file(archived / name), testing::read_file(out / name)) << "copied to the archive";
    }

    // Gone from the output, the archived DSD64 is copied back instead of computed again.
    fs::remove(out / "01.dsf");
    post("/api/queue/clear");
    queue_album(album);
    Json s = wait_for(idle);
    EXPECT_EQ(s["queue"][0]["state"], "fertig");
    EXPECT_EQ(s["queue"][0]["message"], "aus dem Archiv kopiert, nicht neu gerechnet");
    EXPECT_EQ(testing::read_file(out / "01.dsf"), testing::read_file(archived / "01.dsf"));

    // With DSD128 asked for, the archived DSD64 does not match: computed anew, and the archive's
    // copy replaced since its size differs.
    use_dsd(128);
    fs::remove(out / "01.dsf");
    post("/api/queue/clear");
    queue_album(album);
    s = wait_for(idle);
    EXPECT_EQ(s["queue"][0]["state"], "fertig");
    EXPECT_NE(s["queue"][0]["message"].get<std::string>().find("gerechnet ·"), std::string::npos) << s["queue"][0];
    // 5,644,800 is 128 × 44,100, the DSD128 rate, in both the output and the replaced archive
    // copy.
    EXPECT_EQ(dsf_rate(out / "01.dsf"), 5'644'800u);
    EXPECT_EQ(dsf_rate(archived / "01.dsf"), 5'644'800u);
}

TEST_F(ArchiveQueueTest, AFailedArchiveCopyLeavesTheJobDone) {
    // A file where the album's archive folder would go.
    fs::create_directories(dir / "archive");
    // A regular file at that path keeps the album's archive folder from being created, so
    // archiving fails while the conversion itself succeeds.
    std::ofstream(dir / "archive/Album") << "in the way";
    queue_album(album);
    Json s = wait_for([](const Json& s) { return all_in(s, "fertig"); });
    auto log = state->log.lines();
    // The failure shows up only as a log line with this prefix; the items still end as "fertig".
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& line) { return line.rfind("  Archiv: Kopieren fehlgeschlagen: ", 0) == 0; }),
              log.end());
}

}  // namespace
}  // namespace quillmere
