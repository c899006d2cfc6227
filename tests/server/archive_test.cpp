// The output folder and the archive through the real HTTP interface: both listings, deleting from
// the output folder, and the saves and loads between the two with the copy status they report.
#include "server/storage/archive.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <httplib.h>

#include "common/lang.h"
#include "server/http/http_service.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/running_service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quillmere {
namespace {

using testing::ScopedLanguage;
using testing::TempDir;

// One mebibyte, 1 << 20 bytes.
constexpr std::size_t mib = std::size_t{1} << 20;

// Returns the file's inode number, or 0 when stat fails. Equal inodes before and after a save show
// that the file was not replaced.
ino_t inode(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Holds every open of the given files until allowed, through a fanotify permission mark, so a
// test can look at a copy that stands still between two files. Needs CAP_SYS_ADMIN.
class OpenGate {
public:
    // Opens a fanotify group of content class, which can answer permission events, and puts an
    // open-permission mark on each file. The first failing call is stored in refusal_, with
    // errno's text, and no further files are marked.
    explicit OpenGate(const std::vector<fs::path>& files) {
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (fd_ < 0) {
            refusal_ = std::string("fanotify_init: ") + std::strerror(errno);
            return;
        }
        for (const auto& file : files)
            if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
                refusal_ = std::string("fanotify_mark: ") + std::strerror(errno);
                return;
            }
    }
    // Lets every held open continue, so a copy blocked in the gate can finish before the test's
    // folders go.
    ~OpenGate() { open_up(); }
    OpenGate(const OpenGate&) = delete;
    OpenGate& operator=(const OpenGate&) = delete;

    // Empty when the gate works; else why the system refused it.
    const std::string& refusal() const { return refusal_; }

    // Waits until a marked file is being opened and holds that open; false after `limit`.
    bool held(std::chrono::milliseconds limit) {
        // Waits up to `limit` milliseconds for an event; a timeout or a poll error gives false.
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return false;
        // Reads one batch of events. Each event's fd is kept in pending_, and the opening process
        // stays blocked until that fd is answered. Events with a negative fd are passed over.
        alignas(fanotify_event_metadata) char buffer[4096];
        ssize_t length = ::read(fd_, buffer, sizeof buffer);
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length))
            if (event->fd >= 0) pending_.push_back(event->fd);
        // pending_ is cleared only by allow(), so this stays true while an earlier open is still
        // unanswered.
        return !pending_.empty();
    }

    // Lets the held opens go on.
    void allow() {
        // Writes a FAN_ALLOW answer for each held event and then closes the event's fd.
        for (int event_fd : pending_) {
            fanotify_response answer{event_fd, FAN_ALLOW};
            if (::write(fd_, &answer, sizeof answer) < 0) ADD_FAILURE() << "fanotify answer: " << std::strerror(errno);
            ::close(event_fd);
        }
        pending_.clear();
    }

    // Lets the held opens and every later one through.
    void open_up() {
        // Closing the group's fd removes its marks, so later opens of the files are no longer
        // held.
        allow();
        if (fd_ >= 0) ::close(fd_);
        // With fd_ at -1, a second call (the destructor after an explicit open_up) only runs an
        // empty allow().
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string refusal_;
    std::vector<int> pending_;
};

// A tmpfs of `size` mounted at `folder` for as long as the object lives.
class TmpfsMount {
public:
    // Creates `folder` and mounts a tmpfs of the given size on it, for example "1m". A failure,
    // usually missing privilege, is kept in refusal_.
    TmpfsMount(const fs::path& folder, const std::string& size) : folder_(folder) {
        fs::create_directories(folder);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
            refusal_ = std::string("mount: ") + std::strerror(errno);
    }
    // Unmounts only a mount that succeeded. MNT_DETACH detaches it even while something inside is
    // still open.
    ~TmpfsMount() {
        if (refusal_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    const std::string& refusal() const { return refusal_; }

private:
    fs::path folder_;
    std::string refusal_;
};

class ArchiveTest : public ::testing::Test {
protected:
    // The archive is configured from the start; tests that need none call use_folders with
    // nullopt.
    void SetUp() override {
        set_display_language(Language::De);
        fs::create_directories(dir / "lib");
        state = std::make_shared<ServiceState>(dir / "setup.json", "host", SetupState{}, Settings{}, false);
        use_folders(out, archive);
        service = std::make_unique<testing::RunningService>(state);
        port = service->port();
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
    }
    void TearDown() override {
        // A copy still running would write into folders that are about to go.
        finished_copy();
        // The service goes only after the copy has ended.
        service.reset();
    }

    // Applies a setup with lib as the library. Without an archive folder, the archiv field stays
    // unset, which gives the "no archive" answers.
    void use_folders(const fs::path& output, std::optional<fs::path> archive_folder) {
        quillmere::Setup setup;
        setup.libraries = {(dir / "lib").string()};
        setup.output = output.string();
        if (archive_folder) setup.archiv = archive_folder->string();
        apply_setup(*state, setup);
    }

    Json get(const std::string& path) {
        auto res = client->Get(path.c_str());
        if (!res) throw std::runtime_error("no answer to " + path);
        return Json::parse(res->body);
    }
    // The error text of a refused request, or "" when it was accepted.
    std::string refusal(const std::string& path, const Json& body) {
        auto res = client->Post(path.c_str(), body.dump(), "application/json");
        if (!res) return "no answer";
        // A status 200 counts as accepted only when "ok" is true and "left" is 0 or absent;
        // otherwise the raw body is returned.
        if (res->status == 200) {
            // A delete also says how much it left; anything it left is not a plain acceptance.
            const Json answer = Json::parse(res->body);
            return answer["ok"] == true && answer.value("left", 0) == 0 ? "" : res->body;
        }
        // Returns the "error" field, or "status N" when the body has none.
        return Json::parse(res->body).value("error", "status " + std::to_string(res->status));
    }
    std::string post_path(const std::string& endpoint, const fs::path& path) {
        return refusal(endpoint, Json{{"path", path.string()}});
    }
    // Unlike refusal(), returns the whole answer so a test can check "ok", "left" and "message"
    // itself.
    Json delete_entry(const fs::path& path) {
        auto res = client->Post("/api/output/delete", Json{{"path", path.string()}}.dump(), "application/json");
        if (!res) throw std::runtime_error("no answer to the delete of " + path.string());
        return Json::parse(res->body);
    }
    // The copy status from /api/status; it is null while no copy has run since the service
    // started.
    Json kopie() { return get("/api/status")["kopie"]; }
    // Polls the status until no copy runs (at most 30 seconds) and returns the copy status.
    Json finished_copy() {
        Json copy;
        EXPECT_TRUE(testing::eventually("the copy to end", [&] {
            copy = kopie();
            // Null or any state other than "laeuft" ends the wait.
            return copy.is_null() || copy["state"] != "laeuft";
        })) << copy.dump();
        return copy;
    }
    // The listing's items by name.
    std::map<std::string, Json> items(const std::string& listing) {
        std::map<std::string, Json> by_name;
        const Json answer = get(listing);
        // A later item with the same name replaces an earlier one.
        for (const auto& item : answer["items"]) by_name[item["name"]] = item;
        return by_name;
    }
    std::vector<std::string> names(const std::string& listing) {
        std::vector<std::string> all;
        const Json answer = get(listing);
        for (const auto& item : answer["items"]) all.push_back(item["name"]);
        return all;
    }
    // True only when a log line equals `line` exactly.
    bool logged(const std::string& line) {
        auto log = state->log.lines();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    // Writes `bytes` copies of 'q', creating the parent folders and truncating any earlier file.
    void write_bytes(const fs::path& file, std::size_t bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << std::string(bytes, 'q');
    }

    TempDir dir;
    fs::path out = dir / "out";
    fs::path archive = dir / "archive";
    std::shared_ptr<ServiceState> state;
    std::unique_ptr<testing::RunningService> service;
    std::uint16_t port = 0;
    std::unique_ptr<httplib::Client> client;
};

// Album's size is 3760 = 1000 + 2000 + 300 + 400 + 10 + 50, covering results in subfolders and the
// cover. It leaves out the 700-byte ".kopie" temporary, the 900 bytes under @eaDir and the
// dangling link. Its "files" list holds only result names, sorted bytewise, so "B.dsf" comes
// before "a.flac".
TEST_F(ArchiveTest, OutputListingSumsSizesListsResultsAndComparesWithTheArchive) {
    // An album with a second disc, a picture, and what no listing or copy counts.
    write_bytes(out / "Album/01.flac", 1000);
    write_bytes(out / "Album/02.flac", 2000);
    write_bytes(out / "Album/CD2/00.wav", 300);
    write_bytes(out / "Album/CD2/B.dsf", 400);
    write_bytes(out / "Album/a.flac", 10);
    write_bytes(out / "Album/cover.jpg", 50);
    write_bytes(out / "Album/.01.flac.kopie", 700);
    write_bytes(out / "Album/@eaDir/thumb.jpg", 900);
    fs::create_symlink(dir / "nowhere", out / "Album/notes.txt");  // unreadable: counts 0
    write_bytes(out / "beta/01.wav", 40);
    write_bytes(out / "single.flac", 123);
    fs::create_directories(out / "Zeta");
    // Each skipped name gets a result file, and none of these folders may appear in the listing.
    for (const char* skipped : {".DS_Store", "#recycle", "$RECYCLE.BIN", "@eaDir", "System Volume Information"})
        write_bytes(out / skipped / "x.flac", 1);
    // The archive holds beta complete, Album without one track, Zeta larger, nothing of single.flac.
    write_bytes(archive / "beta/01.wav", 40);
    fs::create_directories(archive / "Album/CD2");
    for (const char* name : {"01.flac", "CD2/00.wav", "CD2/B.dsf", "a.flac", "cover.jpg"})
        fs::copy_file(out / "Album" / name, archive / "Album" / name);
    write_bytes(archive / "Zeta/01.flac", 5);

    Json listing = get("/api/output");
    // The disk total matches folder_space for the output folder.
    EXPECT_EQ(listing["disk"]["total"], folder_space(out).total);
    EXPECT_EQ(names("/api/output"), (std::vector<std::string>{"Album", "beta", "single.flac", "Zeta"}))
        << "sorted by lower-cased name, skipped names left out";
    // Builds one expected listing item; `archived` is a bool, or null for "nothing to compare".
    auto item = [&](const char* name, std::uint64_t size, std::vector<std::string> files, bool dir_, Json archived) {
        return Json{{"name", name},   {"path", (out / name).string()}, {"size", size},
                    {"files", files}, {"dir", dir_},                   {"archived", archived}};
    };
    // Album is false because the archive lacks 02.flac. beta is true because it is complete.
    // single.flac, absent from the archive, gives null. Zeta has no results and is true, even
    // though the archive's copy is larger.
    const Json expected = Json::array({
        item("Album", 3760, {"00.wav", "01.flac", "02.flac", "B.dsf", "a.flac"}, true, false),
        item("beta", 40, {"01.wav"}, true, true),
        item("single.flac", 123, {}, false, nullptr),
        item("Zeta", 0, {}, true, true),
    });
    EXPECT_EQ(listing["items"], expected);

    // Complete once the missing track is there; nothing to compare with without an archive.
    fs::copy_file(out / "Album/02.flac", archive / "Album/02.flac");
    EXPECT_EQ(items("/api/output")["Album"]["archived"], true);
    use_folders(out, std::nullopt);
    // Without an archive, every item's "archived" is null.
    for (const auto& [name, entry] : items("/api/output")) EXPECT_TRUE(entry["archived"].is_null()) << name;
}

// Album is 330 bytes (100 + 200 + 30, cover included) but counts 2 files, only the results. on_ram
// is true because out also holds "Album". Pictures, with only images, and notes.txt are not
// listed, nor are the hidden and @eaDir folders. The loose top-level result counts as 1 file.
TEST_F(ArchiveTest, ArchiveListingCountsResultsAndLeavesOutEntriesWithoutAny) {
    write_bytes(archive / "Album/01.flac", 100);
    write_bytes(archive / "Album/CD1/02.dsf", 200);
    write_bytes(archive / "Album/cover.jpg", 30);
    write_bytes(archive / "bonus/01.wav", 7);
    write_bytes(archive / "Loose.wav", 9);
    write_bytes(archive / "Pictures/front.jpg", 5);
    write_bytes(archive / "Pictures/back.png", 5);
    write_bytes(archive / "notes.txt", 5);
    write_bytes(archive / ".hidden/01.flac", 5);
    write_bytes(archive / "@eaDir/01.flac", 5);
    write_bytes(out / "Album/01.flac", 100);

    Json listing = get("/api/archive");
    EXPECT_EQ(listing["disk"]["total"], folder_space(archive).total);
    const Json expected = Json::array({
        {{"name", "Album"}, {"path", (archive / "Album").string()}, {"size", 330}, {"files", 2}, {"on_ram", true}},
        {{"name", "bonus"}, {"path", (archive / "bonus").string()}, {"size", 7}, {"files", 1}, {"on_ram", false}},
        {{"name", "Loose.wav"}, {"path", (archive / "Loose.wav").string()}, {"size", 9}, {"files", 1}, {"on_ram", false}},
    });
    EXPECT_EQ(listing["items"], expected) << "pictures only, other files and skipped names are not listed";
}

TEST_F(ArchiveTest, RefusalsChangeNothing) {
    write_bytes(out / "Album/01.flac", 10);
    write_bytes(archive / "Album/01.flac", 10);
    struct Case {
        const char* endpoint;
        fs::path path;
        std::string error;
        Language language = Language::De;
    };
    // "out/." and "out/" both name the output folder itself. A path with ".." is refused as
    // invalid even though it resolves into the archive. The English cases show the same refusals
    // translated.
    const Case cases[] = {
        {"/api/output/delete", out, "der Ausgabeordner selbst wird nicht gelöscht"},
        {"/api/output/delete", out / ".", "der Ausgabeordner selbst wird nicht gelöscht"},
        {"/api/output/delete", out.string() + "/", "the output folder itself is not deleted", Language::En},
        {"/api/output/delete", archive / "Album", "Pfad liegt außerhalb der freigegebenen Ordner"},
        {"/api/output/delete", out / "Album/../../archive/Album", "ungültiger Pfad"},
        {"/api/output/delete", out / "Gone", "Pfad nicht gefunden: No such file or directory"},
        {"/api/archive/save", out, "bitte ein Album oder Stück wählen"},
        {"/api/archive/save", out, "please choose an album or track", Language::En},
        {"/api/archive/load", archive, "bitte ein Album oder Stück wählen"},
        {"/api/archive/save", archive / "Album", "Pfad liegt außerhalb der freigegebenen Ordner"},
        {"/api/archive/load", out / "Album", "Pfad liegt außerhalb der freigegebenen Ordner"},
    };
    // Each case sets its own display language, and the language reverts when the case ends.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.endpoint) + " " + c.path.string());
        ScopedLanguage language(c.language);
        EXPECT_EQ(post_path(c.endpoint, c.path), c.error);
    }
    // A body without "path" gives the same text on all three endpoints, still in English while
    // German is the display language.
    for (const char* endpoint : {"/api/output/delete", "/api/archive/save", "/api/archive/load"})
        EXPECT_EQ(refusal(endpoint, Json::object()), "missing field `path`") << endpoint;

    // Without an archive, and without a target.
    use_folders(out, std::nullopt);
    const std::string no_archive = "kein Archiv eingestellt oder nicht erreichbar (Reiter „Einrichtung“)";
    EXPECT_EQ(get("/api/archive"), (Json{{"error", no_archive}}));
    EXPECT_EQ(post_path("/api/archive/save", out / "Album"), no_archive);
    EXPECT_EQ(post_path("/api/archive/load", archive / "Album"), no_archive);
    // An empty setup state removes the target, so even the output listing is refused.
    state->replace_setup_state(SetupState{});
    EXPECT_EQ(get("/api/output"), (Json{{"error", "kein Ziel eingestellt oder nicht erreichbar (Reiter „Einrichtung“)"}}));

    // None of the refusals touched a file or started a copy.
    EXPECT_TRUE(fs::exists(out / "Album/01.flac"));
    EXPECT_TRUE(fs::exists(archive / "Album/01.flac"));
    EXPECT_TRUE(kopie().is_null()) << "no copy was started";
}

// The cases run in order on one tree, so earlier deletes shape the final listing. Album and
// single.flac go. LinkOut, FileLink.flac and Alias stay as links with left = 1. Mixed loses its
// file but keeps its inner link. Paths through Alias or Through are refused outright.
TEST_F(ArchiveTest, DeleteStaysInsideTheOutputFolder) {
    const fs::path elsewhere = dir / "elsewhere";
    for (const char* name : {"Folder/keep.flac", "Inner/keep.flac", "Through/keep.flac", "keep.flac"})
        write_bytes(elsewhere / name, 10);
    write_bytes(out / "Album/01.flac", 10);
    write_bytes(out / "Album/cover.jpg", 10);
    write_bytes(out / "single.flac", 10);
    fs::create_directory_symlink(elsewhere / "Folder", out / "LinkOut");
    fs::create_symlink(elsewhere / "keep.flac", out / "FileLink.flac");
    write_bytes(out / "Mixed/01.flac", 10);
    fs::create_directory_symlink(elsewhere / "Inner", out / "Mixed/inner");
    write_bytes(out / "Kept/01.flac", 10);
    fs::create_directory_symlink(out / "Kept", out / "Alias");
    fs::create_directory_symlink(elsewhere / "Through", out / "Through");

    // A link is never followed and never removed: named itself, it is what the delete leaves.
    struct Case {
        fs::path path;
        std::string error;
        std::size_t left = 0;
        std::vector<fs::path> gone;
        std::vector<fs::path> kept;
    };
    const Case cases[] = {
        {out / "Album", "", 0, {out / "Album"}, {}},
        {out / "single.flac", "", 0, {out / "single.flac"}, {}},
        {out / "LinkOut", "", 1, {}, {out / "LinkOut", elsewhere / "Folder/keep.flac"}},
        {out / "FileLink.flac", "", 1, {}, {out / "FileLink.flac", elsewhere / "keep.flac"}},
        {out / "Mixed", "", 1, {out / "Mixed/01.flac"}, {out / "Mixed/inner", elsewhere / "Inner/keep.flac"}},
        {out / "Alias", "", 1, {}, {out / "Alias", out / "Kept/01.flac"}},
        // Through a link, even one that stays inside the output folder: refused, nothing deleted.
        {out / "Alias/01.flac", (out / "Alias").string() + " ist ein Verweis; Quillmere löscht nicht durch Verweise",
         0, {}, {out / "Kept/01.flac"}},
        {out / "Through/keep.flac", "Pfad liegt außerhalb der freigegebenen Ordner", 0, {}, {elsewhere / "Through/keep.flac"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Json answer = delete_entry(c.path);
        if (c.error.empty()) {
            EXPECT_EQ(answer["ok"], true) << answer;
            EXPECT_EQ(answer["left"], c.left) << answer;
        } else {
            EXPECT_EQ(answer.value("error", ""), c.error) << answer;
        }
        // symlink_status checks the entry itself, so a link counts as present even when its target
        // is absent.
        for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        for (const auto& path : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
    }
    for (const char* name : {"Folder/keep.flac", "Inner/keep.flac", "Through/keep.flac", "keep.flac"})
        EXPECT_TRUE(fs::exists(elsewhere / name)) << name;
    // Album and single.flac are gone; Mixed remains because its inner link was left.
    EXPECT_EQ(names("/api/output"),
              (std::vector<std::string>{"Alias", "FileLink.flac", "Kept", "LinkOut", "Mixed", "Through"}));
}

// An album holding what the service wrote beside a note of the user's and a link: the delete takes
// the results, part files, copy temporaries, pictures and marker files, and the folders left
// empty; the note and the link stay, and the answer says how many entries were left and why.
TEST_F(ArchiveTest, DeleteRemovesOnlyWhatTheServiceWrote) {
    const fs::path elsewhere = dir / "elsewhere";
    write_bytes(elsewhere / "Folder/keep.flac", 10);
    // The entries the delete is expected to take; among them ".part" and ".kopie" temporaries,
    // pictures in subfolders and both marker files.
    const std::vector<std::string> written{
        "01.flac", "02.dsf",        "CD2/03.wav",    "04.flac.part", ".05.flac.kopie", "cover.jpg", "Scans/back.PNG",
        "booklet.pdf", ".cover.jpg.kopie", ".quillmere-quelle", ".quillmere-schreibtest"};
    for (const auto& name : written) write_bytes(out / "Album" / name, 10);
    write_bytes(out / "Album/notes.txt", 10);
    // Kept because no result of the album belongs to it, which also keeps the Extras folder from
    // being emptied.
    write_bytes(out / "Album/Extras/readme.part", 10);  // a ".part" of no result of ours
    fs::create_directory_symlink(elsewhere / "Folder", out / "Album/link");

    struct Case {
        Language language;
        std::string message;
    };
    const Case cases[] = {
        {Language::De, "3 Dateien blieben liegen, die Quillmere nicht geschrieben hat"},
        {Language::En, "3 files were left that Quillmere did not write"},
    };
    // The first delete removes what the service wrote. The second finds only the user's three
    // entries (notes.txt, Extras/readme.part, link), so it removes nothing new and reports the
    // same count, now in English.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ScopedLanguage language(c.language);
        EXPECT_EQ(delete_entry(out / "Album"), (Json{{"ok", true}, {"left", 3}, {"message", c.message}}));
        for (const auto& name : written) EXPECT_FALSE(fs::exists(out / "Album" / name)) << name;
        for (const char* gone : {"CD2", "Scans"}) EXPECT_FALSE(fs::exists(out / "Album" / gone)) << "emptied: " << gone;
        for (const char* kept : {"notes.txt", "Extras/readme.part", "link"})
            EXPECT_TRUE(fs::exists(fs::symlink_status(out / "Album" / kept))) << kept;
        EXPECT_TRUE(fs::exists(elsewhere / "Folder/keep.flac")) << "what the link points to is never reached";
    }
    // Once only the user's entries are left, deleting them is the user's own business.
    fs::remove(out / "Album/notes.txt");
    fs::remove(out / "Album/link");
    fs::remove_all(out / "Album/Extras");
    // With only the user's entries gone, the answer carries no "message", and the album folder
    // itself is removed.
    EXPECT_EQ(delete_entry(out / "Album"), (Json{{"ok", true}, {"left", 0}}));
    EXPECT_FALSE(fs::exists(out / "Album"));
}

TEST_F(ArchiveTest, ASaveReportsItsProgressAndNoSecondCopyStartsMeanwhile) {
    // Only 01 is large enough to give a visible amount of progress between the first and second
    // track.
    write_bytes(out / "Album/01.flac", 5 * mib);  // two blocks of the copy
    write_bytes(out / "Album/02.flac", 1000);
    write_bytes(out / "Album/03.flac", 2000);
    write_bytes(out / "Album/.DS_Store", 10);
    write_bytes(out / "Album/@eaDir/thumb.jpg", 10);
    write_bytes(archive / "Other/01.flac", 10);
    // The total leaves out .DS_Store and the @eaDir thumbnail: 5 MiB + 1000 + 2000.
    const std::uint64_t total = 5 * mib + 3000;
    // Only 01 and 02 are gated; 03 opens freely once the gate is opened.
    OpenGate gate({out / "Album/01.flac", out / "Album/02.flac"});
    if (!gate.refusal().empty()) GTEST_SKIP() << "cannot hold a copy between two files here: " << gate.refusal();
    EXPECT_TRUE(kopie().is_null()) << "no copy has run yet";

    ASSERT_EQ(post_path("/api/archive/save", out / "Album"), "");
    auto running = [&](std::uint64_t done) {
        return Json{{"state", "laeuft"}, {"text", "„Album“ ins Archiv"}, {"done", done}, {"total", total}};
    };
    // Held at the first open, no byte is counted yet.
    ASSERT_TRUE(gate.held(10s)) << "the copy opens its first track";
    EXPECT_EQ(kopie(), running(0));
    gate.allow();
    ASSERT_TRUE(gate.held(10s)) << "the copy opens its second track";
    // Held at the second open, exactly the first track's 5 MiB is counted.
    EXPECT_EQ(kopie(), running(5 * mib));
    // One copy at a time, whichever way.
    EXPECT_EQ(post_path("/api/archive/save", out / "Album"), "es wird gerade schon kopiert, bitte kurz warten");
    EXPECT_EQ(post_path("/api/archive/load", archive / "Other"), "es wird gerade schon kopiert, bitte kurz warten");
    // Releases the held open and stops holding later ones, so the copy can run to its end.
    gate.open_up();

    EXPECT_EQ(finished_copy(),
              (Json{{"state", "fertig"}, {"text", "„Album“ ins Archiv: fertig"}, {"done", total}, {"total", total}}));
    EXPECT_TRUE(logged("„Album“ ins Archiv: fertig"));
    std::vector<std::string> copied;
    for (const auto& entry : fs::recursive_directory_iterator(archive / "Album"))
        copied.push_back(entry.path().filename().string());
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{"01.flac", "02.flac", "03.flac"})) << "skipped names stay behind";
    for (const char* name : {"01.flac", "02.flac", "03.flac"})
        EXPECT_EQ(testing::read_file(archive / "Album" / name), testing::read_file(out / "Album" / name)) << name;
    // The load was refused, so nothing from "Other" reached the output folder.
    EXPECT_FALSE(fs::exists(out / "Other")) << "the refused load copied nothing";
    EXPECT_EQ(items("/api/output")["Album"]["archived"], true);
}

TEST_F(ArchiveTest, ACopyFailingHalfWayReportsTheErrorAndARepeatFinishesTheRest) {
    const std::vector<std::string> tracks{"01.flac", "02.flac", "03.flac"};
    // Track sizes are 1000, 2000 and 3000 bytes, 6000 in total.
    for (std::size_t i = 0; i < tracks.size(); ++i) write_bytes(out / "Album" / tracks[i], 1000 * (i + 1));
    // A folder where the second track's copy would go: its rename fails.
    write_bytes(archive / "Album/02.flac/in the way", 1);

    ASSERT_EQ(post_path("/api/archive/save", out / "Album"), "");
    const std::string failure = "„Album“ ins Archiv: " + (archive / "Album/02.flac").string() + ": Is a directory";
    // done is 3000: 01's 1000 plus 02's 2000, whose bytes were written before its rename failed.
    EXPECT_EQ(finished_copy(), (Json{{"state", "fehler"}, {"text", failure}, {"done", 3000}, {"total", 6000}}));
    EXPECT_TRUE(logged("Kopieren fehlgeschlagen: " + failure));
    EXPECT_TRUE(fs::exists(archive / "Album/01.flac"));
    // 03 is never attempted after the error.
    EXPECT_FALSE(fs::exists(archive / "Album/03.flac")) << "the first error ends the copy";

    fs::remove_all(archive / "Album/02.flac");
    EXPECT_EQ(items("/api/output")["Album"]["archived"], false) << "a track is missing";
    // The first track's inode shows later whether the repeat rewrote it.
    const ino_t first = inode(archive / "Album/01.flac");
    ASSERT_EQ(post_path("/api/archive/save", out / "Album"), "");
    // done reaches 6000 even though 01 is not copied again, so tracks already complete still count
    // toward done.
    EXPECT_EQ(finished_copy(),
              (Json{{"state", "fertig"}, {"text", "„Album“ ins Archiv: fertig"}, {"done", 6000}, {"total", 6000}}));
    EXPECT_EQ(inode(archive / "Album/01.flac"), first) << "the complete track is not copied again";
    for (const auto& name : tracks)
        EXPECT_EQ(testing::read_file(archive / "Album" / name), testing::read_file(out / "Album" / name)) << name;
    EXPECT_FALSE(fs::exists(archive / "Album/.02.flac.kopie")) << "the temporary of the failed copy was used up";
    EXPECT_EQ(items("/api/output")["Album"]["archived"], true);

    // Saved once more: every track is there already, so nothing is copied at all.
    std::vector<ino_t> before;
    for (const auto& name : tracks) before.push_back(inode(archive / "Album" / name));
    ASSERT_EQ(post_path("/api/archive/save", out / "Album"), "");
    EXPECT_EQ(finished_copy()["state"], "fertig");
    for (std::size_t i = 0; i < tracks.size(); ++i) EXPECT_EQ(inode(archive / "Album" / tracks[i]), before[i]) << tracks[i];
}

// A link back into the album ("loop" → ".") once made the copy nest the album in itself until the
// path grew too long, while the space check had counted it once. A link to a folder is passed
// over by both; a link to a file is copied as its file and counted so.
TEST_F(ArchiveTest, ASaveCopiesWhatItCountedAndNeverFollowsALinkToAFolder) {
    write_bytes(out / "LoopAlbum/01.flac", 1000);
    write_bytes(out / "LoopAlbum/cover.jpg", 50);
    write_bytes(dir / "elsewhere/bonus.flac", 300);
    write_bytes(dir / "elsewhere/Folder/far.flac", 7000);
    fs::create_directory_symlink(".", out / "LoopAlbum/loop");
    fs::create_directory_symlink(dir / "elsewhere/Folder", out / "LoopAlbum/far");
    fs::create_symlink(dir / "elsewhere/bonus.flac", out / "LoopAlbum/bonus.flac");
    fs::create_symlink(dir / "nowhere", out / "LoopAlbum/dangling.flac");

    // 1350 = 1000 + 50 + 300. The file link counts as its 300-byte file; the loop, the 7000-byte
    // folder behind "far" and the dangling link count nothing.
    EXPECT_EQ(items("/api/output")["LoopAlbum"]["size"], 1350);
    ASSERT_EQ(post_path("/api/archive/save", out / "LoopAlbum"), "");
    // The copy's total and done match the listing's 1350.
    EXPECT_EQ(finished_copy(), (Json{{"state", "fertig"},
                                     {"text", "„LoopAlbum“ ins Archiv: fertig"},
                                     {"done", 1350},
                                     {"total", 1350}}));
    std::vector<std::string> copied;
    for (const auto& entry : fs::recursive_directory_iterator(archive / "LoopAlbum"))
        copied.push_back(entry.path().lexically_relative(archive / "LoopAlbum").string());
    std::sort(copied.begin(), copied.end());
    // Only three plain entries: no nested LoopAlbum, no "far" folder and no dangling link.
    EXPECT_EQ(copied, (std::vector<std::string>{"01.flac", "bonus.flac", "cover.jpg"})) << "no nested copy";
    EXPECT_FALSE(fs::is_symlink(archive / "LoopAlbum/bonus.flac")) << "a link to a file is copied as the file";
    EXPECT_EQ(fs::file_size(archive / "LoopAlbum/bonus.flac"), 300u);
}

// A link in the archive where the copy goes leads it nowhere: the copy fails naming the link.
TEST_F(ArchiveTest, ASaveNeverWritesThroughALinkInTheArchive) {
    write_bytes(out / "Album/01.flac", 100);
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(archive);
    // The save's destination folder in the archive is a link to "elsewhere".
    fs::create_directory_symlink(dir / "elsewhere", archive / "Album");
    ASSERT_EQ(post_path("/api/archive/save", out / "Album"), "");
    const std::string failure = "„Album“ ins Archiv: " + (archive / "Album").string() +
                                " ist ein Verweis; Quillmere schreibt nicht durch Verweise";
    // The failure comes before any byte is written: done is 0 of 100.
    EXPECT_EQ(finished_copy(), (Json{{"state", "fehler"}, {"text", failure}, {"done", 0}, {"total", 100}}));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// A 1 MiB tmpfs is the small side: the archive for "save", the output folder for "load". Big (2
// MiB) is refused before any copy starts; Small (100000 bytes) fits and is copied in full.
TEST_F(ArchiveTest, WhatDoesNotFitIsRefusedBeforeAnythingIsCopied) {
    struct Case {
        const char* name;
        const char* endpoint;
        bool output_on_tmpfs;  // else the archive is the small one
        Language language;
        std::string refusal;
        std::string done;
    };
    const Case cases[] = {
        {"save", "/api/archive/save", false, Language::De, "im Archiv ist nicht genug Platz für Big",
         "„Small“ ins Archiv: fertig"},
        {"load", "/api/archive/load", true, Language::En,
         "not enough space on the RAM disk for Big; remove something first", "“Small” to the RAM disk: done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLanguage language(c.language);
        // Each case mounts its own folder, unmounted again when `mount` goes at the end of the
        // iteration.
        const fs::path small_disk = dir / (std::string("tmpfs-") + c.name);
        TmpfsMount mount(small_disk, "1m");
        // GTEST_SKIP ends the whole test, so the second case is skipped as well.
        if (!mount.refusal().empty()) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << mount.refusal();
        // `from` is the side holding the files to copy: the output folder for a save, the archive
        // for a load.
        const fs::path from = c.output_on_tmpfs ? dir / "nas" : dir / "ram";
        if (c.output_on_tmpfs)
            use_folders(small_disk, from);
        else
            use_folders(from, small_disk);
        const fs::path to = small_disk;
        write_bytes(from / "Big/01.flac", 2 * mib);
        write_bytes(from / "Small/01.flac", 100'000);

        // The second case starts with the first case's finished copy status, so only an unchanged
        // status shows that no new copy began.
        const Json before = kopie();
        EXPECT_EQ(post_path(c.endpoint, from / "Big"), c.refusal);
        EXPECT_FALSE(fs::exists(to / "Big"));
        EXPECT_EQ(kopie(), before) << "no copy was started";

        ASSERT_EQ(post_path(c.endpoint, from / "Small"), "");
        const Json copy = finished_copy();
        EXPECT_EQ(copy["text"], c.done);
        EXPECT_EQ(testing::read_file(to / "Small/01.flac"), testing::read_file(from / "Small/01.flac"));
    }
}

}  // namespace
}  // namespace quillmere
