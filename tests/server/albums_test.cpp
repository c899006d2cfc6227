// Albums in the target: every album keeps a folder of its own, claimed by a hidden marker naming
// its source, a disc folder stays inside its album, and an output made with other settings is
// converted anew and replaced only once the new one is complete.
#include <gtest/gtest.h>

#include <httplib.h>

#include "common/lang.h"
#include "engine/part_file.h"
#include "engine/plan.h"
#include "io/dsf.h"
#include "io/read.h"
#include "server/jobs/queue.h"
#include "server/jobs/worker.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/running_service.h"
#include "support/sources.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quillmere {
namespace {

using testing::read_file;
using testing::TempDir;

// Builds a test source at `file` from the support recipe: a sine of `hz` hertz lasting `seconds`
// at volume 0.3. It is named by the file's own name inside its parent folder. Different
// frequencies give outputs whose bytes differ, which later tests rely on to tell albums apart.
void make_track(const fs::path& file, double seconds, int hz) {
    testing::make_source(file.parent_path(),
                         testing::SourceRecipe(file.filename()).seconds(seconds).signal({"sine", std::to_string(hz)}).volume(0.3));
}

// Returns the text of the marker that claims `folder`. Tests compare it with the source path the
// folder should belong to.
std::string marker_of(const fs::path& folder) { return read_file(folder / album_marker_name); }

// Each case gives the target one state and then claims "Greatest Hits" for the same source. The
// folder is taken when it is absent, unmarked, or marked for exactly this source. A marker that
// differs only by a trailing line break also counts as this source's and is left as written. The
// claim is refused for another source's marker, for a folder standing where the marker file goes,
// and for a file or a link standing where the folder goes.
TEST(ClaimAlbumFolder, TakesAFolderThatIsAbsentUnmarkedOrItsOwn) {
    const std::string album = "/lib/Timothy Pinkham/Greatest Hits";
    struct Case {
        const char* name;
        // Fills the fresh temp dir with what the target holds before the claim; the captures by
        // reference reach `album`.
        std::function<void(const TempDir&)> before;  // the target's state
        bool taken;
        // Either the exact marker text expected after the claim, or empty when no regular marker
        // file may exist at all.
        std::string marker_after;  // empty: none
    };
    // The cases write the marker by its literal name ".quillmere-quelle", while the checks read it
    // through album_marker_name, so the two must name the same file.
    const Case cases[] = {
        {"absent", [](const TempDir&) {}, true, album},
        {"unmarked, made before markers", [](const TempDir& d) { d.write("out/Greatest Hits/01.dsf", "old"); }, true, album},
        {"marked for the same source", [&](const TempDir& d) { d.write("out/Greatest Hits/.quillmere-quelle", album); },
         true, album},
        {"marked by hand with a line break",
         [&](const TempDir& d) { d.write("out/Greatest Hits/.quillmere-quelle", album + "\n"); }, true, album + "\n"},
        {"marked for another source",
         [](const TempDir& d) { d.write("out/Greatest Hits/.quillmere-quelle", "/lib/Aleksi Aubry-Carlson/Greatest Hits"); },
         false, "/lib/Aleksi Aubry-Carlson/Greatest Hits"},
        {"a marker that is no file",
         [](const TempDir& d) { fs::create_directories(d / "out/Greatest Hits/.quillmere-quelle"); }, false, ""},
        {"a file in its place", [](const TempDir& d) { d.write("out/Greatest Hits", "in the way"); }, false, ""},
        {"a link in its place",
         [](const TempDir& d) {
             // "out/Greatest Hits" becomes a directory link to "elsewhere", so any marker written
             // through the link would show up inside "elsewhere".
             fs::create_directories(d / "elsewhere");
             fs::create_directories(d / "out");
             fs::create_directory_symlink(d / "elsewhere", d / "out/Greatest Hits");
         },
         false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new temp dir per case keeps one case's files from deciding the next one's claim.
        TempDir dir;
        fs::create_directories(dir / "out");
        c.before(dir);
        EXPECT_EQ(claim_album_folder(dir / "out", album, "Greatest Hits"), c.taken);
        const fs::path marker = dir / "out/Greatest Hits" / album_marker_name;
        if (c.marker_after.empty())
            EXPECT_FALSE(fs::is_regular_file(marker));
        else
            EXPECT_EQ(read_file(marker), c.marker_after);
        // Only the link case creates "elsewhere"; in every other case this check passes because
        // the folder is absent.
        EXPECT_FALSE(fs::exists(dir / "elsewhere" / album_marker_name)) << "nothing is written through a link";
        // symlink_status makes a link to a folder count as no folder, so only real subfolders of
        // out are searched for a leftover ".part" name.
        for (const auto& entry : fs::directory_iterator(dir / "out")) {
            if (!fs::is_directory(fs::symlink_status(entry))) continue;
            for (const auto& inside : fs::directory_iterator(entry))
                EXPECT_FALSE(inside.path().filename().native().ends_with(".part")) << "no temporary is left";
        }
    }
    // A target that cannot be looked at is used as it is; the conversion says what is wrong.
    TempDir dir;
    // With an output folder that does not exist, the claim still answers true and creates nothing;
    // the next line checks that no folder was made.
    EXPECT_TRUE(claim_album_folder(dir / "missing", album, "Greatest Hits"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The real service on port 0 with its worker; the library is lib, the target out.
class AlbumsTest : public ::testing::Test {
protected:
    // Order matters here: language, state, setup and FLAC settings come first, and only then are
    // the worker and the HTTP service created on that state. The client connects to whatever port
    // the service reports.
    void SetUp() override {
        set_display_language(Language::De);
        state = std::make_shared<ServiceState>(dir / "setup.json", "host", SetupState{}, Settings{}, false);
        quillmere::Setup setup;
        setup.libraries = {(dir / "lib").string()};
        setup.output = (dir / "out").string();
        fs::create_directories(dir / "lib");
        apply_setup(*state, setup);
        use(flac());
        worker = std::make_unique<Worker>(*state);
        service = std::make_unique<testing::RunningService>(state);
        client = std::make_unique<httplib::Client>("127.0.0.1", service->port());
    }
    // Stops the service before the worker, the reverse of their creation, so no request reaches a
    // worker that is already gone.
    void TearDown() override {
        service.reset();
        worker.reset();
    }

    // Builds FLAC settings with the given target (default "2fs"); every other Settings field keeps
    // its default.
    static Settings flac(const char* target = "2fs") {
        Settings s;
        s.format = Format::Flac;
        s.target = target;
        return s;
    }
    // Builds WAV settings at target "2fs" with the given word length in bits.
    static Settings wav(std::uint32_t bits) {
        Settings s;
        s.format = Format::Wav;
        s.target = "2fs";
        s.bits = bits;
        return s;
    }
    // Builds settings with only the DSD rate set; the format field keeps its default.
    static Settings dsd(std::uint32_t rate) {
        Settings s;
        s.dsd = rate;
        return s;
    }
    // Changes the service's current settings. Jobs queued after the change are judged against
    // them, which is how the tests make an existing output count as made with other settings.
    void use(const Settings& settings) { state->set_current_settings(settings); }

    // Throws only when no response arrives at all. Any status is accepted, and the body is parsed
    // as JSON.
    Json post(const std::string& path, const std::string& body = "") {
        auto res = client->Post(path.c_str(), body, "application/json");
        if (!res) throw std::runtime_error("no answer to " + path);
        return Json::parse(res->body);
    }
    Json get(const std::string& path) {
        auto res = client->Get(path.c_str());
        if (!res) throw std::runtime_error("no answer to " + path);
        return Json::parse(res->body);
    }
    // Sends the paths as strings under "paths". The answer carries "added", "skipped" and
    // "reasons", as the tests compare it.
    Json queue(const std::vector<fs::path>& paths) {
        Json list = Json::array();
        for (const auto& p : paths) list.push_back(p.string());
        return post("/api/queue", Json{{"paths", list}}.dump());
    }
    // Polls /api/status until `done` accepts a status or `limit` passes (120 s by default). A
    // timeout is recorded together with the last status seen, and that last status is returned
    // either way.
    Json wait_for(const std::function<bool(const Json&)>& done, std::chrono::seconds limit = 120s) {
        Json s;
        EXPECT_TRUE(testing::eventually("the awaited status", [&] { return done(s = get("/api/status")); }, limit))
            << "last status " << s.dump();
        return s;
    }
    // True when no queue item is "wartet" or "laeuft"; an empty queue also counts as idle.
    static bool idle(const Json& s) {
        for (const auto& item : s["queue"])
            if (item["state"] == "wartet" || item["state"] == "laeuft") return false;
        return true;
    }
    // Queues `paths`, waits until nothing waits or runs, and returns the items' states.
    std::vector<std::string> convert(const std::vector<fs::path>& paths) {
        // Clearing the queue first means the states collected below belong to the items of this
        // call only.
        post("/api/queue/clear");
        queue(paths);
        const Json status = wait_for(idle);
        std::vector<std::string> states;
        for (const auto& item : status["queue"]) states.push_back(item["state"]);
        return states;
    }
    // Returns the item names of /api/output in the listing's own order.
    std::vector<std::string> output_names() {
        std::vector<std::string> names;
        const Json listing = get("/api/output");
        for (const auto& item : listing["items"]) names.push_back(item["name"]);
        return names;
    }

    // Declared first, the temp dir is destroyed last, after the client, service, worker and state
    // that use its files.
    TempDir dir;
    fs::path out = dir / "out";
    std::shared_ptr<ServiceState> state;
    std::unique_ptr<Worker> worker;
    std::unique_ptr<testing::RunningService> service;
    std::unique_ptr<httplib::Client> client;
};

// Three albums share the name "Greatest Hits". The first keeps the plain name, the next gets its
// artist in brackets, and a further album with that artist gets " 2" added inside the bracket.
// Each folder's marker names its own canonical source.
TEST_F(AlbumsTest, SameNamedAlbumsConvertIntoFoldersOfTheirOwnAndKeepThem) {
    const fs::path timothy = dir / "lib/Timothy Pinkham/Greatest Hits";
    const fs::path aleksi = dir / "lib/Aleksi Aubry-Carlson/Greatest Hits";
    // Another artist's folder of the same name further down: the bracket is taken too.
    const fs::path aleksi_again = dir / "lib/Sampler/Aleksi Aubry-Carlson/Greatest Hits";
    // Three tones (300, 500, 700 Hz) so each output differs in content from the others.
    make_track(timothy / "01.flac", 1, 300);
    make_track(aleksi / "01.flac", 1, 500);
    make_track(aleksi_again / "01.flac", 1, 700);

    // Each album is queued alone and must add exactly one job with no skip and no reason.
    for (const auto& album : {timothy, aleksi, aleksi_again}) {
        SCOPED_TRACE(album);
        EXPECT_EQ(queue({album}), Json::parse(R"({"added":1,"reasons":[],"skipped":0})"));
    }
    wait_for(idle);
    const std::map<std::string, fs::path> expected = {
        {"Greatest Hits", timothy},
        {"Greatest Hits (Aleksi Aubry-Carlson)", aleksi},
        {"Greatest Hits (Aleksi Aubry-Carlson 2)", aleksi_again},
    };
    for (const auto& [name, source] : expected) {
        SCOPED_TRACE(name);
        const fs::path file = out / name / "01.flac";
        // Runs flac's test mode on each output to confirm a decodable file in the expected folder.
        testing::tool("flac", {"-s", "-t", file.string()});
        EXPECT_EQ(marker_of(out / name), fs::canonical(source).string());
    }
    // In the listing's order: " " sorts before ")".
    EXPECT_EQ(output_names(), (std::vector<std::string>{"Greatest Hits", "Greatest Hits (Aleksi Aubry-Carlson 2)",
                                                        "Greatest Hits (Aleksi Aubry-Carlson)"}))
        << "the listing tells them apart and shows no marker";
    // Three tones, three different files: none was skipped as the other's output.
    const std::string aleksis = read_file(out / "Greatest Hits (Aleksi Aubry-Carlson)/01.flac");
    // Equal bytes would mean one album's output stood in for another's.
    EXPECT_NE(aleksis, read_file(out / "Greatest Hits/01.flac"));
    EXPECT_NE(aleksis, read_file(out / "Greatest Hits (Aleksi Aubry-Carlson 2)/01.flac"));

    // In the other order, and one track chosen alone: every source finds its own folder again,
    // and its output there is done already.
    EXPECT_EQ(convert({aleksi_again, aleksi / "01.flac", timothy}),
              (std::vector<std::string>{"vorhanden", "vorhanden", "vorhanden"}));
    // The bytes are unchanged, so the "vorhanden" result rewrote nothing.
    EXPECT_EQ(read_file(out / "Greatest Hits (Aleksi Aubry-Carlson)/01.flac"), aleksis);
    // No fourth folder appeared when the sources were queued in another order.
    EXPECT_EQ(output_names().size(), 3u);
}

// Queued alone or track by track, the disc folders "CD 1" and "CD 2" end up under out/Album. The
// album folder carries the marker for lib/Artist/Album, not for a disc.
TEST_F(AlbumsTest, ADiscFolderQueuedAloneLandsInItsAlbumsFolder) {
    const fs::path album = dir / "lib/Artist/Album";
    make_track(album / "CD 1/01.flac", 1, 300);
    make_track(album / "CD 2/01.flac", 1, 500);
    make_track(album / "CD 2/02.flac", 1, 700);

    // With quiet on, the queued jobs stay waiting, so the repeated queueing below meets them still
    // in the queue.
    post("/api/quiet?on=1");
    // "CD 2" holds two tracks, hence two jobs.
    EXPECT_EQ(queue({album / "CD 2"})["added"], 2);
    {
        // Queued again while waiting: nothing added, and the answer says why in the display language.
        testing::ScopedLanguage english(Language::En);
        // Both paths resolve to tracks already waiting: the folder's two tracks and 01.flac once
        // more, so 3 are skipped under one reason with count 3.
        EXPECT_EQ(queue({album / "CD 2", album / "CD 2/01.flac"}),
                  Json::parse(R"({"added":0,"reasons":[{"count":3,"reason":"already waiting or running"}],"skipped":3})"));
    }
    // A single track of another disc is still added as its own job.
    EXPECT_EQ(queue({album / "CD 1/01.flac"})["added"], 1);
    post("/api/quiet?on=0");
    wait_for(idle);
    for (const char* name : {"CD 1/01.flac", "CD 2/01.flac", "CD 2/02.flac"}) {
        SCOPED_TRACE(name);
        testing::tool("flac", {"-s", "-t", (out / "Album" / name).string()});
    }
    // Only "Album" is listed; neither disc folder sits at the top of the target.
    EXPECT_EQ(output_names(), std::vector<std::string>{"Album"}) << "no disc folder at the top of the target";
    EXPECT_EQ(marker_of(out / "Album"), fs::canonical(album).string()) << "the album's folder, claimed for the album";
}

// The sampling rate a DSF file states in its "fmt " chunk, or a PCM file's rate and word length.
std::string made_as(const fs::path& file) {
    // Tries the DSF header first and falls back to probing. A PCM file whose probe gives no word
    // length shows 0 bit.
    if (auto header = read_dsf_header(file)) return fmt::format("DSF {} Hz", header->rate);
    const ProbeInfo info = probe(file);
    return fmt::format("{} Hz {} bit", info.rate, info.bits.value_or(0));
}

// For each format, a first conversion is followed by a repeat with the same settings and a run
// with other settings. The repeat is flagged at once and then found present; the new settings flag
// the outputs for replacement and convert both tracks anew. The new outputs show the second
// settings' rate and word length, no part file is left, and a further run finds both present.
TEST_F(AlbumsTest, OtherSettingsConvertAnewAndTheSameSettingsEndPresent) {
    const fs::path album = dir / "lib/Artist/Album";
    make_track(album / "01.flac", 2, 300);
    make_track(album / "02.flac", 2, 500);
    struct Case {
        const char* name;
        Settings first, second;
        const char* extension;
        std::string first_made, second_made;
    };
    const Case cases[] = {
        {"DSD128, then DSD256", dsd(128), dsd(256), "dsf", "DSF 5644800 Hz", "DSF 11289600 Hz"},
        {"FLAC 2fS, then 4fS", flac("2fs"), flac("4fs"), "flac", "88200 Hz 24 bit", "176400 Hz 24 bit"},
        {"WAV 24 bit, then 32 bit", wav(24), wav(32), "wav", "88200 Hz 24 bit", "88200 Hz 32 bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no Album folder in the target, so its first conversion really
        // converts.
        fs::remove_all(out / "Album");
        const fs::path first_track = out / "Album" / fmt::format("01.{}", c.extension);
        use(c.first);
        EXPECT_EQ(convert({album}), (std::vector<std::string>{"fertig", "fertig"}));
        EXPECT_EQ(made_as(first_track), c.first_made);

        // The same settings again: noted at once, then found done.
        post("/api/quiet?on=1");
        post("/api/queue/clear");
        queue({album});
        EXPECT_EQ(get("/api/status")["queue"][0]["message"], "liegt schon im Ziel");
        post("/api/quiet?on=0");
        Json s = wait_for(idle);
        EXPECT_EQ(s["queue"][0]["state"], "vorhanden");
        EXPECT_EQ(s["queue"][0]["message"], "existiert schon");

        // Other settings: said at once, converted anew, the old outputs replaced.
        use(c.second);
        post("/api/quiet?on=1");
        post("/api/queue/clear");
        queue({album});
        // With the second settings current, the same existing outputs are now announced as to be
        // replaced because of other settings.
        EXPECT_EQ(get("/api/status")["queue"][0]["message"], "wird ersetzt (andere Einstellungen)");
        post("/api/quiet?on=0");
        s = wait_for(idle);
        EXPECT_EQ(s["queue"][0]["state"], "fertig");
        EXPECT_EQ(s["queue"][1]["state"], "fertig");
        for (const char* track : {"01", "02"}) {
            SCOPED_TRACE(track);
            const fs::path output = out / "Album" / fmt::format("{}.{}", track, c.extension);
            EXPECT_EQ(made_as(output), c.second_made);
            // No part file for the output remains after the replacement.
            EXPECT_FALSE(fs::exists(part_path(output)));
        }
        // The second settings are still current, so a further run finds both new outputs present.
        EXPECT_EQ(convert({album}), (std::vector<std::string>{"vorhanden", "vorhanden"}));
    }
}

// The old output must survive two cases: a replacement stopped during modulation, and a
// replacement that fails because its source became unreadable. In both, no part file is left
// behind.
TEST_F(AlbumsTest, AStoppedOrFailedReplacementLeavesTheOldOutput) {
    make_track(dir / "lib/Artist/Album/01.flac", 2, 300);
    // A 40-second track makes the conversion long enough to be removed while it runs.
    make_track(dir / "lib/Artist/Long/01.flac", 40, 440);
    use(dsd(128));
    ASSERT_EQ(convert({dir / "lib/Artist/Album"}), std::vector<std::string>{"fertig"});
    const fs::path old_output = out / "Album/01.dsf";
    const std::string old_bytes = read_file(old_output);
    // A DSD128 output for the long track too, without computing it: the replacement of an output
    // is the same whichever source made it.
    fs::create_directories(out / "Long");
    fs::copy_file(old_output, out / "Long/01.dsf");
    // With DSD256 current, both DSD128 outputs count as made with other settings and are due for
    // replacement.
    use(dsd(256));

    // Stopped while modulating: the old file stays, and no partial file.
    post("/api/queue/clear");
    queue({dir / "lib/Artist/Long"});
    // Waits until the current job reports stage "Modulator" with a fraction above 0, so the
    // removal lands in the middle of the conversion.
    Json s = wait_for([](const Json& s) {
        return !s["current"].is_null() && s["current"]["stage"] == "Modulator" && s["current"]["fraction"].is_number() &&
               s["current"]["fraction"].get<double>() > 0;
    });
    // Removing the running item answers "cancelling": true.
    EXPECT_EQ(post("/api/queue/remove?id=" + std::to_string(s["queue"][0]["id"].get<std::uint64_t>()))["cancelling"], true);
    // The stopped item leaves the queue entirely.
    wait_for([](const Json& s) { return s["queue"].empty(); });
    EXPECT_EQ(read_file(out / "Long/01.dsf"), old_bytes);
    EXPECT_FALSE(fs::exists(part_path(out / "Long/01.dsf")));

    // Failed: the source cannot be read any more. The job failed; the old file is not "present".
    dir.write("lib/Artist/Album/01.flac", "no longer FLAC");
    // DSD256 is still current, so Album's DSD128 output is due for replacement; the attempt fails
    // and ends as "fehler" rather than "vorhanden".
    EXPECT_EQ(convert({dir / "lib/Artist/Album"}), std::vector<std::string>{"fehler"});
    EXPECT_EQ(read_file(old_output), old_bytes);
    EXPECT_FALSE(fs::exists(part_path(old_output)));
}

}  // namespace
}  // namespace quillmere
