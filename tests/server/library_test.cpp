// The library through the real HTTP interface: browsing folders with tracks probed, the folder
// search and its background index, covers with their cache, and the folder picker.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <httplib.h>

#include "common/lang.h"
#include "common/text.h"
#include "common/platform/platform.h"
#include "io/dsf.h"
#include "server/http/http_service.h"
#include "server/library/library.h"
#include "server/library/search.h"
#include "server/routes.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"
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
using testing::tool;

// Percent-encodes every byte outside the unreserved ASCII set, so a UTF-8 letter or a path
// separator travels intact in a query string: "a b/Ä" becomes "a%20b%2F%C3%84". Iterating as
// unsigned char keeps each byte in 0..255, which std::isalnum requires; bytes above 127 are never
// alphanumeric here and are always escaped.
std::string encoded(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Tags default to none; the volume and tags go to the source recipe, and the track lands in the
// file's own folder under its file name.
void make_track(const fs::path& file, const std::vector<std::string>& tags = {}) {
    testing::make_source(file.parent_path(), testing::SourceRecipe(file.filename()).volume(0.3).tags(tags));
}

void make_image(const fs::path& file, const char* colour) {
    fs::create_directories(file.parent_path());
    // ffmpeg's lavfi colour source renders one 16x16 frame, and the output format follows the
    // file's extension, so the same call yields JPEG, PNG or GIF; -y overwrites an existing image.
    tool("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", std::string("color=c=") + colour + ":s=16x16", "-frames:v",
                    "1", file.string()});
}

// A mono DSD64 file of 4096 samples with one picture.
void make_dsf(const fs::path& file, const std::string& image) {
    fs::create_directories(file.parent_path());
    // 512 bytes of one bit per sample give 512 × 8 = 4096 samples, matching the count passed
    // below, and 2822400 Hz is 64 × 44100, the DSD64 rate.
    const std::vector<std::vector<std::uint8_t>> channel(1, std::vector<std::uint8_t>(512, 0x55));
    // Picture type 3 is the front cover in the ID3 and FLAC picture numbering; the image bytes are
    // stored unchanged, so a cover answer can be compared byte for byte.
    const Picture picture{"image/jpeg", {image.begin(), image.end()}, 3, 0, 0};
    write_dsf(file, 2822400, 4096, channel, {}, std::vector<Picture>{picture});
}

// Runs the real service on a local port and talks to it over HTTP. The German display language is
// set first, because many expected texts below are German, and the platform's volume places point
// into the temporary root so the folder picker never sees the machine's real mounts.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_display_language(Language::De);
        fs::create_directories(lib);
        fs::create_directories(out);
        platform::LinuxTools tools;
        tools.volume_places = {root / "media", root / "mnt"};
        state = std::make_shared<ServiceState>(root / "setup.json", "host", SetupState{}, Settings{}, false,
                                               std::make_shared<platform::LinuxPlatform>(tools));
        use_libraries({lib});
        // The service is started only after the state has its first setup, so requests never reach
        // a service without libraries.
        service = std::make_unique<testing::RunningService>(state);
        port = service->port();
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
    }
    void TearDown() override {
        // Stops the service while the client and the state still exist, before the fixture's
        // members are torn down.
        service.reset();
    }

    // Replaces the whole library list and keeps the output folder; the tests below expect each
    // call to empty the cover cache and restart the search index, even with an unchanged list.
    void use_libraries(const std::vector<fs::path>& folders) {
        quillmere::Setup setup;
        for (const auto& f : folders) setup.libraries.push_back(f.string());
        setup.output = out.string();
        change_setup(*state, setup);
    }

    httplib::Result get(const std::string& endpoint, const std::string& name, const std::string& value) {
        // Only the value is encoded; the endpoint and parameter name are inserted as they are.
        auto res = client->Get((endpoint + "?" + name + "=" + encoded(value)).c_str());
        // An empty result means no HTTP answer at all, so throwing ends the test instead of
        // dereferencing it.
        if (!res) throw std::runtime_error("no answer from " + endpoint);
        return res;
    }
    Json json(const std::string& endpoint, const std::string& value, int status = 200) {
        // The search takes its text as "q", every other endpoint as "path"; the body is parsed
        // whatever the status, since error answers are JSON as well.
        auto res = get(endpoint, endpoint == "/api/search" ? "q" : "path", value);
        EXPECT_EQ(res->status, status) << res->body;
        return Json::parse(res->body);
    }
    std::string error(const std::string& endpoint, const std::string& value) {
        // Requires status 400 and the "error" string of the answer.
        return json(endpoint, value, 400)["error"];
    }
    Json browse(const fs::path& folder) { return json("/api/browse", folder.string()); }
    Json search(const std::string& q) { return json("/api/search", q); }
    void wait_until_ready() {
        // An empty query matches nothing but still reports whether the index is ready, which makes
        // it a cheap poll.
        ASSERT_TRUE(testing::eventually("the search index to be ready", [&] { return search("")["ready"].get<bool>(); }));
    }
    std::set<std::string> hit_names(const std::string& q) {
        // A set ignores the order of hits and folds equal names together, so two folders both
        // named "Abbey Road" count once.
        std::set<std::string> names;
        const Json answer = search(q);
        for (const auto& hit : answer["hits"]) names.insert(hit["name"].get<std::string>());
        return names;
    }
    // The cover answer for `path`: its body, or "404" when there is none.
    std::string cover(const fs::path& path) {
        auto res = get("/api/cover", "path", path.string());
        if (res->status == 404) {
            EXPECT_EQ(res->body, "");
            return "404";
        }
        EXPECT_EQ(res->status, 200);
        // 86400 seconds lets a browser keep a cover for one day.
        EXPECT_EQ(res->get_header_value("Cache-Control"), "max-age=86400");
        EXPECT_EQ(res->get_header_value("Content-Type"),
                  res->body.starts_with("\x89PNG") ? "image/png" : "image/jpeg");
        return res->body;
    }

    TempDir dir;
    // Declared after dir because it is built from it; canonical resolves links in the temporary
    // path, so paths the service answers with compare equal to the ones built here.
    fs::path root = fs::canonical(dir.path());
    fs::path lib = root / "lib";
    fs::path out = root / "out";
    std::shared_ptr<ServiceState> state;
    std::unique_ptr<testing::RunningService> service;
    std::uint16_t port = 0;
    std::unique_ptr<httplib::Client> client;
};

// Builds the "dirs" format in the given order; EXPECT_EQ on JSON arrays is order-sensitive, so the
// order of entries is part of each expectation.
Json names_and_paths(std::initializer_list<std::pair<std::string, fs::path>> entries) {
    Json list = Json::array();
    for (const auto& [name, path] : entries) list.push_back(Json{{"name", name}, {"path", path.string()}});
    return list;
}

TEST_F(LibraryTest, BrowseTopLevelListsTheLibrariesInSetupOrder) {
    const fs::path other = root / "other";
    fs::create_directories(other);
    use_libraries({other, lib});
    // At the top level each library is named by its full path and listed in setup order, not
    // sorted: "other" comes before "lib".
    const Json expected{{"path", ""},
                        {"parent", nullptr},
                        {"tracks", Json::array()},
                        {"dirs", names_and_paths({{other.string(), other}, {lib.string(), lib}})}};
    EXPECT_EQ(browse(""), expected);
    auto res = client->Get("/api/browse");
    ASSERT_TRUE(res);
    EXPECT_EQ(Json::parse(res->body), expected) << "a missing path is the top level";
}

TEST_F(LibraryTest, BrowseListsSubfoldersAndProbedTracks) {
    const fs::path album = lib / "Artist/Album";
    // Only the two plain folders, the umlaut folder and the link are expected back; names starting
    // with ".", "@", "#" or "$" and the Windows system folder are left out.
    for (const char* sub : {"b Sub", "A sub", "Ärger", ".hidden", "@eaDir", "#recycle", "$RECYCLE.BIN",
                            "System Volume Information"})
        fs::create_directories(album / sub);
    fs::create_directories(root / "elsewhere/Target");
    fs::create_symlink(root / "elsewhere/Target", album / "Linked");
    // Covers four track cases: tags only in the file name, full tags, a .flac that is not FLAC,
    // and a hidden file; notes.txt checks that non-audio files are not listed.
    testing::make_source(album, testing::SourceRecipe("01 Intro.wav").rate(96000).bits(24).seconds(0.5));
    make_track(album / "02.flac", {"TITLE=Second", "ARTIST=Anna Berg", "ALBUM=Night Songs", "TRACKNUMBER=2/10"});
    dir.write("lib/Artist/Album/03 Broken.flac", "not a FLAC stream at all");
    dir.write("lib/Artist/Album/notes.txt", "text");
    make_track(album / ".04 Hidden.flac");

    const Json listing = browse(album);
    EXPECT_EQ(listing["path"], album.string());
    EXPECT_EQ(listing["name"], "Album");
    EXPECT_EQ(listing["parent"], (lib / "Artist").string());
    // Lower-cased byte order: "linked" before "ärger", whose first byte is above every letter.
    EXPECT_EQ(listing["dirs"], names_and_paths({{"A sub", album / "A sub"},
                                                {"b Sub", album / "b Sub"},
                                                {"Linked", album / "Linked"},
                                                {"Ärger", album / "Ärger"}}));
    // Without tags the number and title come from the file name ("01 Intro" gives "1" and "Intro")
    // and the album from the folder. A file that cannot be probed is still listed under its file
    // name, with rate 0 and null duration and depth.
    const Json expected = Json::array({
        {{"path", (album / "01 Intro.wav").string()}, {"file", "01 Intro.wav"}, {"no", "1"}, {"title", "Intro"},
         {"artist", ""}, {"album", "Album"}, {"seconds", 0.5}, {"rate", 96000}, {"bits", 24}},
        {{"path", (album / "02.flac").string()}, {"file", "02.flac"}, {"no", "2"}, {"title", "Second"},
         {"artist", "Anna Berg"}, {"album", "Night Songs"}, {"seconds", 1.0}, {"rate", 44100}, {"bits", 16}},
        {{"path", (album / "03 Broken.flac").string()}, {"file", "03 Broken.flac"}, {"no", ""},
         {"title", "03 Broken.flac"}, {"artist", ""}, {"album", ""}, {"seconds", nullptr}, {"rate", 0},
         {"bits", nullptr}},
    });
    EXPECT_EQ(listing["tracks"], expected);
}

TEST_F(LibraryTest, BrowseAcceptsOnlyFoldersInsideTheLibraries) {
    fs::create_directories(lib / "Artist");
    fs::create_directories(root / "elsewhere");
    make_track(lib / "Artist/01.flac");
    struct Case {
        const char* name;
        fs::path path;
        std::string error_start;
    };
    // ".." is refused even though this path resolves inside the library; a file gets an error
    // starting with its own path and ": ".
    const Case cases[] = {
        {"..", lib / "Artist/../Artist", "ungültiger Pfad"},
        {"outside", root / "elsewhere", "Pfad liegt außerhalb der freigegebenen Ordner"},
        {"the library's parent", root, "Pfad liegt außerhalb der freigegebenen Ordner"},
        {"missing", lib / "Nope", "Pfad nicht gefunden: "},
        {"a file", lib / "Artist/01.flac", (lib / "Artist/01.flac").string() + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(error("/api/browse", c.path.string()).starts_with(c.error_start));
    }
}

TEST_F(LibraryTest, BrowseReachesALinkedFolderUnderItsLinkPath) {
    make_track(root / "elsewhere/Album/01.flac");
    fs::create_symlink(root / "elsewhere/Album", lib / "Linked");
    // A link inside a library may lead outside it and is still browsable, with the link path, not
    // the target, in "path" and in each track path.
    const Json listing = browse(lib / "Linked");
    EXPECT_EQ(listing["path"], (lib / "Linked").string());
    EXPECT_EQ(listing["parent"], lib.string());
    ASSERT_EQ(listing["tracks"].size(), 1u);
    EXPECT_EQ(listing["tracks"][0]["path"], (lib / "Linked/01.flac").string());
    EXPECT_TRUE(browse(lib)["parent"].is_null()) << "a library folder leads back to the top level";
}

TEST_F(LibraryTest, SearchMatchesEveryWordOfAFoldersOwnName) {
    // ".Beatles Abbey" is hidden and not indexed; "The Beatles" does not match "beatles abbey"
    // because a folder's own name must hold every word; level8 lies eight folders deep and is not
    // expected to match "level".
    for (const char* folder : {"Abbey Road (The Beatles)", "The Beatles/Abbey Road", "Über Alles", ".Beatles Abbey",
                               "l1/l2/l3/l4/l5/l6/level7/level8"})
        fs::create_directories(lib / folder);
    // 70 subfolders plus "many" itself give 71 matches, more than the answer holds.
    for (int i = 0; i < 70; ++i) fs::create_directories(lib / "many" / ("Many " + std::to_string(i)));
    // Setting the same library again restarts the index, so it is built over the folders just
    // created.
    use_libraries({lib});
    wait_until_ready();
    struct Case {
        const char* query;
        std::set<std::string> names;
    };
    // Words are split at any whitespace, tabs included, matched case-insensitively also for "Ü",
    // and every word must appear; a blank query gives no hits.
    const Case cases[] = {
        {"beatles abbey", {"Abbey Road (The Beatles)"}},
        {"  ROAD\tabbey ", {"Abbey Road (The Beatles)", "Abbey Road"}},
        {"über", {"Über Alles"}},
        {"ÜBER", {"Über Alles"}},
        {"level", {"level7"}},
        {"   ", {}},
        {"", {}},
        {"beatles nowhere", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(hit_names(c.query), c.names);
        // A query with no hits still reports the index as ready.
        EXPECT_TRUE(search(c.query)["ready"]);
    }
    // The folder "many" and 70 inside it match; the first 60 found are answered.
    const Json hits = search("many ")["hits"];
    EXPECT_EQ(hits.size(), 60u);
    for (const auto& hit : hits) EXPECT_TRUE(hit["path"].get<std::string>().starts_with((lib / "many").string()));
}

// A library of 15 000 folders, one in 300 named "Needle …".
fs::path make_big_library(const fs::path& big) {
    // n runs 0..14999 across 100 × 150 folders, so 50 are needles; as 300 is a multiple of 150,
    // each needle is "Needle 0" in an even artist (n = 300 is Artist 2, album 0). With the 100
    // artist folders the tree holds 15 100 folders.
    int n = 0;
    for (int a = 0; a < 100; ++a)
        for (int b = 0; b < 150; ++b, ++n)
            fs::create_directories(big / ("Artist " + std::to_string(a)) /
                                   ((n % 300 == 0 ? "Needle " : "Album ") + std::to_string(b)));
    return big;
}

TEST_F(LibraryTest, SearchAfterASetupChangeStartsEmptyAndGrows) {
    const fs::path big = make_big_library(root / "big");
    wait_until_ready();
    const std::string body = Json{{"libraries", {big.string()}}, {"output", out.string()}}.dump();
    // Goes through the HTTP setup endpoint rather than change_setup, so the route itself restarts
    // the index.
    ASSERT_EQ(client->Post("/api/setup", body, "application/json")->status, 200);
    std::vector<std::size_t> counts;
    bool first = true;
    // Polled every few milliseconds, so that the growing counts are seen on the way.
    ASSERT_TRUE(testing::eventually(
        "the new library's index to be ready",
        [&] {
            const Json answer = search("needle");
            if (first) {
                EXPECT_FALSE(answer["ready"]) << "right after the change";
            }
            first = false;
            counts.push_back(answer["hits"].size());
            return answer["ready"].get<bool>();
        },
        testing::default_patience, 2ms));
    // Each poll's hit count may not drop below the one before; the final count is the 50 needles.
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << "hits only grow";
    EXPECT_EQ(counts.back(), 50u);
}

TEST_F(LibraryTest, ABuildOvertakenByANewerOneAddsNothing) {
    const fs::path big = make_big_library(root / "big");
    fs::create_directories(root / "small/Only Here");
    // Two setups back to back: the build over the big library is overtaken before it can finish.
    use_libraries({big});
    use_libraries({root / "small"});
    wait_until_ready();
    // The older build may still be walking; it adds nothing now, nor at its end.
    std::this_thread::yield();
    EXPECT_EQ(hit_names("needle"), std::set<std::string>{});
    EXPECT_EQ(hit_names("album"), std::set<std::string>{});
    EXPECT_EQ(hit_names("only"), std::set<std::string>{"Only Here"});
    // 15 100 is the full folder count of the big library, so no line may report a finished build
    // of it.
    for (const auto& line : state->log.lines()) EXPECT_EQ(line.find("Suche bereit: 15100"), std::string::npos);
}

// Creates the test images once per test: red and blue as JPEG, green as PNG, grey as GIF. The GIF
// is never read into a string because no cover answer is expected to be a GIF.
class CoverTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        for (const char* colour : {"red", "blue"}) make_image(images / (std::string(colour) + ".jpg"), colour);
        make_image(images / "green.png", "green");
        make_image(images / "grey.gif", "gray");
        red = read_file(images / "red.jpg");
        blue = read_file(images / "blue.jpg");
        green = read_file(images / "green.png");
    }
    // A FLAC track with `image` embedded as its front cover.
    void make_pictured_track(const fs::path& file, const fs::path& image) {
        make_track(file);
        tool("metaflac", {"--import-picture-from=" + image.string(), file.string()});
    }
    fs::path images = root / "images";
    std::string red, blue, green;
};

TEST_F(CoverTest, AFolderAnswersItsCoverFileATrackItsOwnPicture) {
    const fs::path album = lib / "Album";
    make_pictured_track(album / "01.flac", images / "red.jpg");
    make_track(album / "02.flac");
    fs::copy_file(images / "blue.jpg", album / "cover.jpg");
    // A folder's cover file answers for the folder, even though its first track has its own
    // picture.
    EXPECT_EQ(cover(album), blue);
    EXPECT_EQ(cover(album / "01.flac"), red);
    EXPECT_EQ(cover(album / "02.flac"), blue) << "a track without a picture shows its folder's";
}

TEST_F(CoverTest, CoverFilesByNameAndSignatureThenTheFirstThreeTracks) {
    struct Case {
        const char* name;
        // Each case builds its own folder caseN, so no file or cached cover carries over to the
        // next case.
        std::vector<std::pair<const char*, fs::path>> files;  // name in the folder, copied from
        int pictured_track;  // 1..4: the only track with a picture (red); 0: no tracks
        std::string expected;
    };
    const Case cases[] = {
        {"a GIF named folder.jpg is passed over", {{"folder.jpg", images / "grey.gif"}, {"cover.jpg", images / "blue.jpg"}}, 0, blue},
        {"Front.jpg before cover.png", {{"cover.png", images / "green.png"}, {"Front.jpg", images / "red.jpg"}}, 0, red},
        {"a PNG", {{"folder.jpg", images / "grey.gif"}, {"folder.png", images / "green.png"}}, 0, green},
        {"other names are not covers", {{"back.jpg", images / "blue.jpg"}, {"cover.jpeg", images / "blue.jpg"}}, 0, "404"},
        {"a cover file before embedded pictures", {{"cover.jpg", images / "blue.jpg"}}, 1, blue},
        {"the third track's picture", {}, 3, red},
        {"not the fourth track's", {}, 4, "404"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = lib / ("case" + std::to_string(n++));
        fs::create_directories(folder);
        for (const auto& [name, from] : c.files) fs::copy_file(from, folder / name);
        // With pictured_track 0 no track is made; otherwise tracks 01..04 are made and only the
        // chosen one carries the red picture.
        for (int t = 1; c.pictured_track && t <= 4; ++t) {
            const fs::path track = folder / ("0" + std::to_string(t) + ".flac");
            if (t == c.pictured_track) {
                make_pictured_track(track, images / "red.jpg");
            } else {
                make_track(track);
            }
        }
        EXPECT_EQ(cover(folder), c.expected);
    }
}

TEST_F(CoverTest, DsfPicturesAndDamagedTags) {
    make_dsf(lib / "Dsd/01.dsf", red);
    EXPECT_EQ(cover(lib / "Dsd/01.dsf"), red);
    // A folder with no cover file falls back to the picture in its DSF track.
    EXPECT_EQ(cover(lib / "Dsd"), red);

    // A tag whose first frame claims far more than the file holds, and one cut short.
    make_dsf(lib / "Lying/01.dsf", red);
    std::string bytes = read_file(lib / "Lying/01.dsf");
    const std::size_t tag_at = bytes.find("ID3");
    ASSERT_NE(tag_at, std::string::npos);
    // An ID3v2 tag has a 10-byte header followed by the first frame's 4-byte id, so offset 14 is
    // that frame's 4-byte size, set here to 0x7FFFFFFF.
    bytes.replace(tag_at + 14, 4, "\x7F\xFF\xFF\xFF");
    std::ofstream(lib / "Lying/01.dsf", std::ios::binary | std::ios::trunc) << bytes;
    make_dsf(lib / "Cut/01.dsf", red);
    // Cutting 100 bytes off the end truncates the ID3 tag, which a DSF file carries after its
    // audio.
    fs::resize_file(lib / "Cut/01.dsf", fs::file_size(lib / "Cut/01.dsf") - 100);
    EXPECT_EQ(cover(lib / "Lying/01.dsf"), "404");
    EXPECT_EQ(cover(lib / "Cut"), "404");
    // The damaged tags must give 404 answers without taking down the service.
    EXPECT_EQ(client->Get("/api/status")->status, 200) << "the service is still there";
}

TEST_F(CoverTest, ABoxOfDiscsShowsTheFirstListedDisc) {
    fs::create_directories(lib / "Box/CD1");
    fs::copy_file(images / "red.jpg", lib / "Box/CD1/cover.jpg");
    make_dsf(lib / "Box/CD2/01.dsf", blue);
    // Directory order is unspecified, so the expected colour is taken from the same listing the
    // service sees: CD1's cover file or CD2's DSF picture.
    const fs::path first = fs::directory_iterator(lib / "Box")->path();
    EXPECT_EQ(cover(lib / "Box"), first.filename() == "CD1" ? red : blue);
}

TEST_F(CoverTest, EveryFailureIs404AndTheOutputFolderHasCovers) {
    fs::create_directories(lib / "Bare");
    fs::create_directories(root / "elsewhere");
    fs::copy_file(images / "red.jpg", root / "elsewhere/cover.jpg");
    fs::create_directories(out / "Album");
    fs::copy_file(images / "blue.jpg", out / "Album/cover.jpg");
    // A folder without cover, a folder outside the libraries, a ".." path leading to a cover, a
    // missing path and an empty one all answer 404, never an error status.
    for (const fs::path& path : {lib / "Bare", root / "elsewhere", lib / "../elsewhere", lib / "missing", fs::path()}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(cover(path), "404");
    }
    // The output folder is served too, though it is not a library.
    EXPECT_EQ(cover(out / "Album"), blue);
}

TEST_F(CoverTest, TheCacheKeepsCoversUntilItIsEmptied) {
    const fs::path album = lib / "Album";
    fs::create_directories(album);
    fs::copy_file(images / "red.jpg", album / "cover.jpg");
    auto replace_cover = [&](const fs::path& image) {
        fs::copy_file(image, album / "cover.jpg", fs::copy_options::overwrite_existing);
    };
    EXPECT_EQ(cover(album), red);
    replace_cover(images / "blue.jpg");
    EXPECT_EQ(cover(album), red) << "cached";

    // "Albu" is a string prefix of "Album" but not a whole path component, so the album's entry
    // must survive.
    state->covers.forget_below(lib / "Albu");
    EXPECT_EQ(cover(album), red) << "only whole components count";
    state->covers.forget_below(lib);
    EXPECT_EQ(cover(album), blue);
    replace_cover(images / "red.jpg");
    // The cover was already replaced on disk, so red here comes from a fresh read after the setup
    // change empties the cache.
    use_libraries({lib});
    EXPECT_EQ(cover(album), red) << "a setup change empties the cache";

    // 2 000 more covers fill the cache to 2 001 entries; the next new one empties it first.
    replace_cover(images / "blue.jpg");
    fs::create_directories(lib / "Many");
    fs::copy_file(images / "green.png", lib / "Many/cover.png");
    // Writes 2001 empty files, 0..2000; the loop below asks for only 2000 of them, keeping file
    // 2000 for the overflow. Each empty file falls back to the folder's green cover.
    for (int i = 0; i <= 2000; ++i) dir.write("lib/Many/" + std::to_string(i), "");
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(cover(lib / "Many" / std::to_string(i)), green);
    // The album's entry from before plus 2000 new ones make 2001, and the old red cover is still
    // served although blue is on disk.
    EXPECT_EQ(cover(album), red) << "2 001 entries are kept";
    EXPECT_EQ(cover(lib / "Many/2000"), green);
    EXPECT_EQ(cover(album), blue) << "emptied when the 2 002nd arrived";
}

TEST_F(LibraryTest, PickerTopLevelOffersRootHomeAndVolumes) {
    for (const char* name : {"media/zeta", "media/Alpha", "media/.hidden", "media/com.apple.TimeMachine", "media/@x",
                             "mnt/usb"})
        fs::create_directories(root / name);
    dir.write("media/file.txt", "");
    // HOME is changed for the whole process, so it is restored afterwards, or removed if it was
    // unset.
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    setenv("HOME", (root / "home").c_str(), 1);
    // The same top level is fetched in both languages, since only the home folder's name depends
    // on the language.
    const Json german = json("/api/dirs", "");
    set_display_language(Language::En);
    const Json english = json("/api/dirs", "");
    if (old_home) setenv("HOME", saved.c_str(), 1);
    else unsetenv("HOME");

    EXPECT_EQ(german["path"], "");
    EXPECT_TRUE(german["parent"].is_null());
    EXPECT_EQ(german["network"], true);
    // Order is "/", the home folder, then each volume place's folders sorted case-insensitively;
    // hidden names, the Time Machine folder and the file are left out, and "mnt" comes after
    // "media" in place order.
    EXPECT_EQ(german["dirs"], names_and_paths({{"/", "/"},
                                               {"Benutzerordner", root / "home"},
                                               {"Alpha", root / "media/Alpha"},
                                               {"zeta", root / "media/zeta"},
                                               {"usb", root / "mnt/usb"}}));
    EXPECT_EQ(english["dirs"][1]["name"], "Home folder");
}

TEST_F(LibraryTest, PickerListsAnyFolder) {
    for (const char* name : {"pick/b", "pick/A", "pick/.x", "pick/System Volume Information", "target"})
        fs::create_directories(root / name);
    fs::create_symlink(root / "target", root / "pick/L");
    dir.write("pick/file.txt", "");
    fs::create_symlink(root / "pick", root / "via-link");

    // The picker resolves the link and answers with the real folder; links inside it, such as L,
    // are listed, while hidden folders and files are not.
    const Json listing = json("/api/dirs", (root / "via-link").string());
    EXPECT_EQ(listing["path"], (root / "pick").string()) << "links resolved";
    EXPECT_EQ(listing["parent"], root.string());
    EXPECT_EQ(listing["dirs"], names_and_paths({{"A", root / "pick/A"}, {"b", root / "pick/b"}, {"L", root / "pick/L"}}));
    EXPECT_FALSE(listing.contains("network"));
    // An empty parent leads back to the picker's top level.
    EXPECT_EQ(json("/api/dirs", "/")["parent"], "") << "the root has no parent";

    const std::string places = (root / "media").string() + ", " + (root / "mnt").string();
    struct Case {
        std::string path;
        std::string de, en;
    };
    // A bare server name in Windows form gets the platform's hint naming the volume places; a
    // share path below it is an ordinary missing path with the system's error text.
    const Case cases[] = {
        {"\\\\nas", "Netzwerkfreigaben von nas erst im Dateimanager verbinden oder einhängen, dann stehen sie unter " + places,
         "connect or mount the network shares of nas in the file manager first, then they appear under " + places},
        {"\\\\nas\\music", "nicht gefunden: \\\\nas\\music: No such file or directory",
         "not found: \\\\nas\\music: No such file or directory"},
        {(root / "missing").string(), "nicht gefunden: " + (root / "missing").string() + ": No such file or directory",
         "not found: " + (root / "missing").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        set_display_language(Language::De);
        EXPECT_EQ(error("/api/dirs", c.path), c.de);
        set_display_language(Language::En);
        EXPECT_EQ(error("/api/dirs", c.path), c.en);
    }
    set_display_language(Language::De);
    // The Mac hint is checked directly on its platform object, so it is covered on any machine.
    EXPECT_EQ(platform::MacPlatform().network_share_hint("nas"),
              "Netzwerkfreigaben von nas erst im Finder verbinden, dann stehen sie unter /Volumes");
}

// On this machine the volumes are the folders found in the places Linux mounts them.
TEST(LibraryPicker, OnThisMachineTheVolumesAreTheLinuxPlaces) {
    set_display_language(Language::De);
    // Built without the fixture's platform and volume places, so the answer comes from the
    // machine's own mount places.
    auto state = std::make_shared<ServiceState>("unused.json", "host", SetupState{}, Settings{}, false);
    const passwd* user = getpwuid(geteuid());
    ASSERT_TRUE(user);
    Json expected = Json::array();
    // The expectation repeats the filter: per place, folders not starting with "#", "$", "." or
    // "@" and not the Windows system folder, sorted by lower-cased name. A missing place ends its
    // loop through the error code and adds nothing.
    for (const fs::path& place : {fs::path("/media") / user->pw_name, fs::path("/run/media") / user->pw_name, fs::path("/mnt")}) {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = fs::directory_iterator(place, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::error_code kind;
            if (it->is_directory(kind) && std::string_view("#$.@").find(name[0]) == std::string_view::npos && name != "System Volume Information")
                names.push_back(name);
        }
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            return lower_text(a) < lower_text(b);
        });
        for (const auto& name : names) expected.push_back(Json{{"name", name}, {"path", (place / name).string()}});
    }
    // Called directly, without HTTP.
    Json answer = dirs(*state, "");
    Json volumes = Json::array();
    // Skips "/" and, when HOME is set, the home folder, so only the volume entries are compared.
    for (std::size_t i = std::getenv("HOME") ? 2 : 1; i < answer["dirs"].size(); ++i) volumes.push_back(answer["dirs"][i]);
    EXPECT_EQ(volumes, expected);
}

}  // namespace
}  // namespace quillmere
