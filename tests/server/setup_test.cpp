/*
 * Tests how the service reads, writes, checks and applies its setup file, plus the helpers behind
 * those checks: the folder rules, the service log, disk space and path containment. The SetupTest
 * fixture gives each test a fresh ServiceState whose setup file lies in a temporary config folder.
 * It also captures the log that the service prints and puts the display language back to German
 * afterwards. Most tests hand a Setup built by request() to apply_setup, then inspect the refusal
 * text in both languages, the saved file, and what the state and view report.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <optional>

#include "common/error.h"
#include "support/errors.h"
#include "common/lang.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace quillmere {
namespace {

using testing::read_file;
using testing::TempDir;

using testing::error_of;

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The display language is set through a free function, so it outlives any one fixture;
        // every test starts from German, which the German expectations rely on.
        set_display_language(Language::De);
        fs::create_directories(dir / "music/a");
        fs::create_directories(dir / "music/b");
        // The setup file sits under a config folder of its own, so a later test can list that
        // folder and show that a save leaves no temporary file beside it.
        state = std::make_shared<ServiceState>(dir / "config/quillmere-einrichtung.json", "host", SetupState{},
                                               Settings{}, false);
        fs::create_directories(dir / "config");
        ::testing::internal::CaptureStdout();  // the service log prints every line
    }
    void TearDown() override {
        ::testing::internal::GetCapturedStdout();
        // Puts the language back after tests that switch to English, so later tests still see
        // German messages.
        set_display_language(Language::De);
    }

    // Builds the Setup that a page request would send; leaving the archive empty means no archive
    // is given.
    quillmere::Setup request(std::vector<std::string> libraries, std::string output, std::optional<std::string> archive = {},
                  bool archive_auto = false) {
        quillmere::Setup s;
        s.libraries = std::move(libraries);
        s.output = std::move(output);
        s.archiv = std::move(archive);
        s.archiv_auto = archive_auto;
        return s;
    }
    // Turns a name into a path string under the temporary folder; p("") gives the folder itself,
    // with a trailing separator.
    std::string p(const char* name) { return (dir / name).string(); }
    // The newest line of the service log, leaving out the search index's, which its builder
    // thread writes whenever it is done.
    std::string last_log_line() {
        // Works on a copy of the log's lines, so filtering here leaves the service log itself
        // unchanged.
        auto lines = state->log.lines();
        // The search builder's line can arrive at any moment and in either language, so both
        // spellings are dropped before the newest line is taken.
        std::erase_if(lines, [](const std::string& line) {
            return line.starts_with("Suche bereit: ") || line.starts_with("Search ready: ");
        });
        // Gives an empty string when only search lines, or none at all, were logged.
        return lines.empty() ? std::string() : lines.back();
    }

    TempDir dir;
    std::shared_ptr<ServiceState> state;
};

// Each text is read on its own; an empty expected error means it must read without a complaint,
// and otherwise the complaint only has to contain the given words.
TEST_F(SetupTest, ReadingRequiresLibrariesAndOutputAndRefusesDuplicates) {
    struct Case {
        const char* text;
        const char* error;  // empty: must read
    };
    const Case cases[] = {
        {R"({"libraries":["/m"],"output":""})", ""},
        {R"({"output":"/t","libraries":[],"unknown":{"x":1},"klang":null,"archiv":null,"sprache":null})", ""},
        {R"({"libraries":["/m"]})", "missing field `output`"},
        {R"({"output":"/t"})", "missing field `libraries`"},
        {R"({"libraries":["/m"],"output":null})", "missing field `output`"},
        {R"({"libraries":["/m"],"output":"/t","output":"/u"})", "duplicate field `output`"},
        {R"({"libraries":["/m"],"output":"/t","klang":{"dsd":64,"dsd":128}})", "duplicate field `dsd`"},
        {R"({"libraries":"/m","output":"/t"})", "invalid type for `libraries`"},
        {R"({"libraries":["/m"],"output":"/t","klang":{"format":"ogg"}})", "unknown variant `ogg`"},
        {"[]", "invalid type: array, expected an object"},
        {"{", "parse error"},
        {"{\"libraries\":[\"\xff\"],\"output\":\"\"}", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto error = error_of([&] { read_setup(c.text); });
        // The first character being zero means the expected error is the empty string.
        if (*c.error == 0) {
            EXPECT_FALSE(error) << *error;
        } else {
            ASSERT_TRUE(error);
            EXPECT_NE(error->find(c.error), std::string::npos) << *error;
        }
    }
    // The klang block is only partly filled here, and the checks that follow show how the gaps are
    // filled.
    quillmere::Setup s = read_setup(R"({"libraries":["/m"],"output":"","klang":{"bits":32},"archiv_auto":true,"sprache":"en"})");
    EXPECT_EQ(s.output, "");
    ASSERT_TRUE(s.klang);
    EXPECT_EQ(s.klang->bits, 32u);
    // 128 is the default that the fixed file layout below also shows for dsd.
    EXPECT_EQ(s.klang->dsd, 128u);  // missing members take their defaults
    EXPECT_FALSE(s.archiv);
    EXPECT_TRUE(s.archiv_auto);
    EXPECT_EQ(s.sprache, "en");
}

TEST_F(SetupTest, FileTextHasTheFixedLayout) {
    quillmere::Setup record;
    record.libraries = {"/Music", "/Other"};
    record.output = "/Volumes/RAM";
    Settings settings;
    settings.dsd_hinf = 1.5;
    // With no archive and no language, the keys archiv and sprache are left out entirely, while
    // archiv_auto is always written; the indentation is two spaces, and the key order is fixed.
    EXPECT_EQ(setup_file_text(record, settings, std::nullopt), R"({
  "libraries": [
    "/Music",
    "/Other"
  ],
  "output": "/Volumes/RAM",
  "klang": {
    "format": "dsf",
    "target": "8fs",
    "family": "auto",
    "dsd": 128,
    "filter": "nyquist",
    "gain": "auto",
    "dither": true,
    "noise_shaping": true,
    "bits": 24,
    "dsd_order": 7,
    "dsd_hinf": 1.5,
    "gapless": false
  },
  "archiv_auto": false
})");
    record.archiv = "/NAS/Archiv";
    record.archiv_auto = true;
    // A language given as the third argument is written as sprache.
    auto text = setup_file_text(record, settings, std::string("en"));
    // Checks the tail of the text: archiv comes after the klang block and before archiv_auto, and
    // sprache comes last.
    EXPECT_NE(text.find("  },\n  \"archiv\": \"/NAS/Archiv\",\n  \"archiv_auto\": true,\n  \"sprache\": \"en\"\n}"),
              std::string::npos)
        << text;
    // The text written this way reads back with the archive unchanged.
    EXPECT_EQ(read_setup(text).archiv, "/NAS/Archiv");
}

TEST_F(SetupTest, ApplyRefusesBadInputStepByStep) {
    // The target will hold music-inside, which is also given as a library, so the target contains
    // a music folder.
    fs::create_directories(dir / "target/music-inside");
    // A plain file, used both as a library that is not a folder and as a parent that no folder can
    // be made under.
    dir.write("a-file", "x");
    struct Case {
        const char* name;
        quillmere::Setup setup;
        std::string de;
        std::string en;
    };
    const Case cases[] = {
        {"no library", request({" ", ""}, p("out")), "mindestens einen Musikordner angeben",
         "enter at least one music folder"},
        {"no target", request({p("music/a")}, "  "), "ein Ziel angeben (z. B. die RAM-Disk)",
         "enter a target (e.g. the RAM disk)"},
        {"missing library", request({p("nowhere")}, p("out")),
         "Musikordner nicht gefunden: " + p("nowhere") + ": No such file or directory",
         "music folder not found: " + p("nowhere") + ": No such file or directory"},
        {"library is a file", request({p("a-file")}, p("out")), "kein Ordner: " + p("a-file"),
         "not a folder: " + p("a-file")},
        {"target below a file", request({p("music/a")}, p("a-file/out")),
         "Ziel lässt sich nicht anlegen: " + p("a-file/out") + ": Not a directory",
         "the target cannot be created: " + p("a-file/out") + ": Not a directory"},
        {"target contains a library", request({p("music/a"), p("target/music-inside")}, p("target")),
         "das Ziel " + p("target") + " enthält den Musikordner " + p("target/music-inside") +
             ". Bitte ein eigenes Ziel wählen, z. B. die RAM-Disk",
         "the target " + p("target") + " contains the music folder " + p("target/music-inside") +
             ". Please choose a separate target, e.g. the RAM disk"},
        {"target is a library", request({p("music/a")}, p("music/a")),
         "das Ziel " + p("music/a") + " enthält den Musikordner " + p("music/a") +
             ". Bitte ein eigenes Ziel wählen, z. B. die RAM-Disk",
         "the target " + p("music/a") + " contains the music folder " + p("music/a") +
             ". Please choose a separate target, e.g. the RAM disk"},
        {"archive inside target", request({p("music/a")}, p("out"), p("out/archive")),
         "Archiv und Ziel dürfen nicht ineinander liegen. Für das Archiv einen eigenen Ordner wählen, z. B. auf dem NAS",
         "archive and target must not lie inside each other. Choose a separate folder for the archive, e.g. on the "
         "NAS"},
        {"target inside archive", request({p("music/a")}, p("out"), p("")),
         "Archiv und Ziel dürfen nicht ineinander liegen. Für das Archiv einen eigenen Ordner wählen, z. B. auf dem NAS",
         "archive and target must not lie inside each other. Choose a separate folder for the archive, e.g. on the "
         "NAS"},
        {"archive below a file", request({p("music/a")}, p("out"), p("a-file/arch")),
         "Archiv lässt sich nicht anlegen: " + p("a-file/arch") + ": Not a directory",
         "the archive cannot be created: " + p("a-file/arch") + ": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each refusal is checked in German and then in English; the text of a folder error ends
        // with the system's error message.
        for (auto [lang, text] : {std::pair{Language::De, &c.de}, std::pair{Language::En, &c.en}}) {
            set_display_language(lang);
            EXPECT_EQ(error_of([&] { apply_setup(*state, c.setup); }), *text);
        }
        // The fixture never applied a setup, so no file may exist after any refusal.
        EXPECT_FALSE(fs::exists(state->setup_path)) << "a refused setup is not saved";
        // The libraries stay empty, as the fixture left them.
        EXPECT_TRUE(state->setup_state().setup.libraries.empty()) << "a refused setup changes nothing";
    }
    // The archive folder made for the check inside the target was removed again.
    EXPECT_FALSE(fs::exists(dir / "out/archive"));
    // An archive folder that existed before is refused but kept.
    fs::create_directories(dir / "out/kept");
    // Refused because the archive lies inside the target, but the folder stays, since the check
    // did not make it.
    EXPECT_TRUE(error_of([&] { apply_setup(*state, request({p("music/a")}, p("out"), p("out/kept"))); }));
    EXPECT_TRUE(fs::exists(dir / "out/kept"));
}

// The target inside a music folder let the RAM-disk and output tabs list, and delete, the
// listener's own albums; a system folder as target or archive let any peer delete there.
TEST_F(SetupTest, ApplyKeepsTargetAndArchiveApartFromMusicAndSystem) {
    fs::create_directories(dir / "music/a/Album");
    // Falls back to /root when HOME is unset, so the case still names a folder that is refused.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
    struct Case {
        const char* name;
        quillmere::Setup setup;
        std::string de;
        std::string en;
        std::string not_created;  // a folder the refusal must not have made
    };
    const Case cases[] = {
        {"target inside a music folder", request({p("music/a")}, p("music/a/RAM")),
         "das Ziel " + p("music/a/RAM") + " liegt im Musikordner " + p("music/a") +
             ". Bitte ein eigenes Ziel wählen, z. B. die RAM-Disk",
         "the target " + p("music/a/RAM") + " lies inside the music folder " + p("music/a") +
             ". Please choose a separate target, e.g. the RAM disk",
         p("music/a/RAM")},
        {"target is an album", request({p("music/a")}, p("music/a/Album")),
         "das Ziel " + p("music/a/Album") + " liegt im Musikordner " + p("music/a") +
             ". Bitte ein eigenes Ziel wählen, z. B. die RAM-Disk",
         "the target " + p("music/a/Album") + " lies inside the music folder " + p("music/a") +
             ". Please choose a separate target, e.g. the RAM disk",
         ""},
        {"archive inside a music folder", request({p("music/a")}, p("out"), p("music/a/Archiv")),
         "Archiv " + p("music/a/Archiv") + " und Musikordner " + p("music/a") +
             " dürfen nicht ineinander liegen. Für das Archiv einen eigenen Ordner wählen, z. B. auf dem NAS",
         "archive " + p("music/a/Archiv") + " and music folder " + p("music/a") +
             " must not lie inside each other. Choose a separate folder for the archive, e.g. on the NAS",
         p("music/a/Archiv")},
        {"archive contains a music folder", request({p("music/a")}, p("out"), p("music")),
         "Archiv " + p("music") + " und Musikordner " + p("music/a") +
             " dürfen nicht ineinander liegen. Für das Archiv einen eigenen Ordner wählen, z. B. auf dem NAS",
         "archive " + p("music") + " and music folder " + p("music/a") +
             " must not lie inside each other. Choose a separate folder for the archive, e.g. on the NAS",
         ""},
        {"target in /etc", request({p("music/a")}, "/etc/quillmere-test-target"),
         "/etc/quillmere-test-target ist ein Systemordner und kann nicht das Ziel sein",
         "/etc/quillmere-test-target is a system folder and cannot be the target", "/etc/quillmere-test-target"},
        {"target is the root", request({p("music/a")}, "/"), "/ ist ein Systemordner und kann nicht das Ziel sein",
         "/ is a system folder and cannot be the target", ""},
        {"target is the home folder", request({p("music/a")}, home),
         home + " ist ein Systemordner und kann nicht das Ziel sein",
         home + " is a system folder and cannot be the target", ""},
        {"archive in /var", request({p("music/a")}, p("out"), "/var/tmp/quillmere-test-archive"),
         "/var/tmp/quillmere-test-archive ist ein Systemordner und kann nicht das Archiv sein",
         "/var/tmp/quillmere-test-archive is a system folder and cannot be the archive",
         "/var/tmp/quillmere-test-archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [lang, text] : {std::pair{Language::De, &c.de}, std::pair{Language::En, &c.en}}) {
            set_display_language(lang);
            EXPECT_EQ(error_of([&] { apply_setup(*state, c.setup); }), *text);
        }
        // Cases with an empty not_created refer to folders that already exist, such as an album,
        // the root or the home folder.
        if (!c.not_created.empty()) {
            EXPECT_FALSE(fs::exists(c.not_created)) << "nothing is made where it is refused";
        }
        EXPECT_FALSE(fs::exists(state->setup_path)) << "a refused setup is not saved";
    }
}

// is_system_folder compares whole path components against a list of system places, with the given
// home folder as one extra entry.
TEST(FolderRules, SystemFolders) {
    const std::optional<fs::path> home{"/home/listener"};
    struct Case {
        const char* folder;
        bool system;
    };
    // For example, /var/lib/quillmere and folders below it are allowed, but /var/lib/quillmerex is
    // not, because a prefix match must end at a component; /srv/etc shows that only top-level
    // places count; the home folder itself is refused while folders inside it are not; and /home
    // is allowed.
    const Case cases[] = {
        {"/", true},         {"/etc", true},          {"/etc/x", true},          {"/usr/local/music", true},
        {"/lib64", true},    {"/libexec/x", true},    {"/boot", true},           {"/proc/1", true},
        {"/var", true},      {"/var/tmp/x", true},    {"/var/lib/quillmere", false}, {"/var/lib/quillmere/out", false},
        {"/var/lib/quillmerex", true}, {"/System/Volumes", true}, {"/Library/Music", true}, {"/Applications", true},
        {"/private/etc", true}, {"/private/tmp/out", false}, {"/home/listener", true}, {"/home/listener/RAM", false},
        {"/home", false},    {"/mnt/ram", false},     {"/Volumes/RAM", false},   {"/tmp/out", false},
        {"/srv/etc", false}, {"/srv/lib", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(is_system_folder(c.folder, home), c.system);
    }
}

TEST_F(SetupTest, ApplyRefusesATargetThatCannotBeWritten) {
    // A folder named like the write-test file makes the test write fail even for root.
    fs::create_directories(dir / "out/.quillmere-schreibtest");
    auto error = error_of([&] { apply_setup(*state, request({p("music/a")}, p("out"))); });
    ASSERT_TRUE(error);
    // rfind at position 0 checks only the start of the text, because the system's error text after
    // the path varies.
    EXPECT_EQ(error->rfind("in das Ziel kann nicht geschrieben werden: " + p("out") + ": ", 0), 0u) << *error;

    // With the target writable again, the second call gets past the target and fails at the
    // archive instead.
    fs::remove(dir / "out/.quillmere-schreibtest");
    fs::create_directories(dir / "arch/.quillmere-schreibtest");
    error = error_of([&] { apply_setup(*state, request({p("music/a")}, p("out"), p("arch"))); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("in das Archiv kann nicht geschrieben werden: " + p("arch") + ": ", 0), 0u) << *error;
    // Neither refused call saved a file.
    EXPECT_FALSE(fs::exists(state->setup_path));
}

TEST_F(SetupTest, ApplySavesCleanedSetupAndShowsIt) {
    // The link is used further down, to show that libraries are stored resolved.
    fs::create_directory_symlink(dir / "music/a", dir / "link-a");
    // Blanks around entries are trimmed, empty entries dropped, and only adjacent repeats removed.
    auto view = apply_setup(*state, request({" " + p("music/a") + " ", p("music/a"), "", p("music/b"), p("music/a")},
                                            " " + p("new/target") + " ", "   ", true));
    // The file keeps a, b, a: the second a directly after the first was dropped, and the empty
    // entry was removed before that, but the a after b stays. The blank archive counts as none,
    // and then archiv_auto is written as false although true was asked for.
    std::string a = p("music/a"), b = p("music/b"), target = p("new/target");
    std::string expected_file = "{\n  \"libraries\": [\n    \"" + a + "\",\n    \"" + b + "\",\n    \"" + a +
                                "\"\n  ],\n  \"output\": \"" + target + "\",\n  \"klang\": {\n" +
                                "    \"format\": \"dsf\",\n    \"target\": \"8fs\",\n    \"family\": \"auto\",\n" +
                                "    \"dsd\": 128,\n    \"filter\": \"nyquist\",\n    \"gain\": \"auto\",\n" +
                                "    \"dither\": true,\n    \"noise_shaping\": true,\n    \"bits\": 24,\n" +
                                "    \"dsd_order\": 7,\n    \"dsd_hinf\": 1.45,\n    \"gapless\": false\n  },\n" +
                                "  \"archiv_auto\": false\n}";
    EXPECT_EQ(read_file(state->setup_path), expected_file);
    // The write test removes its file once it has written it.
    EXPECT_FALSE(fs::exists(dir / "new/target/.quillmere-schreibtest"));
    // The save writes a .part file beside the setup file and leaves none behind.
    EXPECT_FALSE(fs::exists(p("config/quillmere-einrichtung.json.part")));

    auto s = state->setup_state();
    EXPECT_EQ(s.libraries, (std::vector<fs::path>{a, b, a}));
    EXPECT_EQ(s.output, fs::path(target));
    EXPECT_FALSE(s.archive);
    // The log names the libraries in order, followed by the target.
    EXPECT_EQ(last_log_line(),
              "Einrichtung geändert: Musik aus " + a + ", " + b + ", " + a + ", Ziel " + target);

    EXPECT_EQ(view["libraries"], Json::parse(R"([{"ok":true,"path":")" + a + R"("},{"ok":true,"path":")" + b +
                                             R"("},{"ok":true,"path":")" + a + R"("}])"));
    EXPECT_EQ(view["output"]["path"], target);
    EXPECT_EQ(view["output"]["ok"], true);
    // The target did not exist before the apply; it now does, so the disk figures are real rather
    // than zeros.
    EXPECT_GT(view["output"]["disk"]["total"].get<std::uint64_t>(), 0u);
    // With no archive, the view still has all four members, with disk null and ok false.
    EXPECT_EQ(view["archive"], Json::parse(R"({"auto":false,"disk":null,"ok":false,"path":""})"));
    EXPECT_EQ(view["config"], state->setup_path.string());

    // With an archive (given through a symbolic link), the switch is kept and the folder resolved.
    fs::create_directories(dir / "nas");
    fs::create_directory_symlink(dir / "nas", dir / "nas-link");
    // Library and archive are both given through links.
    view = apply_setup(*state, request({p("link-a")}, p("new/target"), p("nas-link/archiv"), true));
    // The state holds the resolved archive path, while the file, checked below, keeps the path as
    // it was typed.
    EXPECT_EQ(state->setup_state().archive, dir / "nas/archiv");
    EXPECT_EQ(state->setup_state().libraries, std::vector<fs::path>{dir / "music/a"});
    EXPECT_EQ(view["archive"]["ok"], true);
    EXPECT_EQ(view["archive"]["auto"], true);
    EXPECT_EQ(read_setup(read_file(state->setup_path)).archiv, p("nas-link/archiv"));

    // A library moved away shows ok=false at once while the resolved list keeps it.
    fs::rename(dir / "music/b", dir / "music/b-moved");
    apply_setup(*state, request({p("music/a")}, p("new/target")));
    state->change_setup_state([&](SetupState& st) { st.setup.libraries.push_back(b); });
    // setup_view checks each folder when it is built, so the moved library shows ok=false without
    // any further apply.
    view = setup_view(*state);
    EXPECT_EQ(view["libraries"][1]["ok"], false);
}

TEST_F(SetupTest, SettingsAndLanguageAreStoredWithTheSetup) {
    apply_setup(*state, request({p("music/a")}, p("out")));

    // A refused value leaves the settings in force unchanged.
    EXPECT_EQ(error_of([&] { set_settings(*state, R"({"dsd":96})"); }), "DSD-Rate muss 64, 128, 256 oder 512 sein");
    EXPECT_EQ(state->current_settings(), Settings{});
    // Text after the JSON object is refused as well.
    EXPECT_TRUE(error_of([&] { set_settings(*state, R"({"dsd":64} x)"); }));

    auto answer = set_settings(*state, R"({"format":"wav","bits":32})");
    EXPECT_EQ(answer["format"], "wav");
    // 12 members, the same keys the klang block of the file holds.
    EXPECT_EQ(answer.size(), 12u);
    EXPECT_EQ(state->current_settings().bits, 32u);
    // The settings go to the setup file at once.
    EXPECT_EQ(read_setup(read_file(state->setup_path)).klang->format, Format::Wav);

    // The language is read from the member named path, trimmed and lowercased, so " EN " becomes
    // en.
    EXPECT_EQ(set_language(*state, R"({"path":" EN "})"), Json::parse(R"({"lang":"en"})"));
    EXPECT_EQ(display_language(), Language::En);
    EXPECT_EQ(last_log_line(), "Language: English");
    auto stored = read_setup(read_file(state->setup_path));
    EXPECT_EQ(stored.sprache, "en");
    EXPECT_EQ(stored.klang->bits, 32u);
    // Settings errors follow the new display language.
    EXPECT_EQ(error_of([&] { set_settings(*state, R"({"dsd":96})"); }), "DSD rate must be 64, 128, 256 or 512");

    EXPECT_EQ(error_of([&] { set_language(*state, R"({"path":"fr"})"); }), "language: de or en");
    EXPECT_EQ(error_of([&] { set_language(*state, R"({})"); }), "missing field `path`");
    set_language(*state, R"({"path":"de"})");
    EXPECT_EQ(last_log_line(), "Sprache: Deutsch");

    // The language survives a later apply, which keeps the stored language.
    set_language(*state, R"({"path":"en"})");
    // apply_setup keeps the stored language, so en is still in the file afterwards.
    apply_setup(*state, request({p("music/b")}, p("out")));
    EXPECT_EQ(read_setup(read_file(state->setup_path)).sprache, "en");
}

// Makes every write beyond a few bytes fail with EFBIG while it lives, as a full disk would; this
// holds for root too, unlike permission bits.
class FileSizeLimit {
public:
    // Keeps the old limit so the destructor can restore it.
    FileSizeLimit() {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Past the limit, the system sends SIGXFSZ, which would end the process; ignoring it makes
        // the write fail with EFBIG instead.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tiny = saved_;
        // Only the soft limit is lowered and the hard limit stays, so restoring the old soft limit
        // later is allowed.
        tiny.rlim_cur = 8;
        setrlimit(RLIMIT_FSIZE, &tiny);
    }
    ~FileSizeLimit() {
        // The limit is restored before the handler, so no write goes over a limit while the signal
        // still ends the process.
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(SetupTest, NothingChangesWhenTheFileCannotBeSaved) {
    apply_setup(*state, request({p("music/a")}, p("out")));
    const auto before = read_file(state->setup_path);
    // Snapshots of the file text and the state, compared after the limit is gone.
    const auto setup_before = state->setup_state().setup;
    {
        // The block bounds the limit's lifetime; the checks after it read files at full size.
        FileSizeLimit full;
        // Settings that cannot be saved are refused: in force unsaved, they would be lost at the
        // next start while the page showed them as taken.
        EXPECT_EQ(error_of([&] { set_settings(*state, R"({"dsd":256})"); }),
                  "Klang-Einstellungen nicht gespeichert: Einrichtung lässt sich nicht speichern: " +
                      state->setup_path.string() + ": File too large");
        // The settings in force are still the defaults, not dsd 256.
        EXPECT_EQ(state->current_settings(), Settings{});
        // The language stays as it was, and the answer says why.
        EXPECT_EQ(error_of([&] { set_language(*state, R"({"path":"en"})"); }),
                  "Einrichtung lässt sich nicht speichern: " + state->setup_path.string() + ": File too large");
        EXPECT_EQ(display_language(), Language::De);
        // apply_setup cannot save either, so it is refused too.
        EXPECT_TRUE(error_of([&] { apply_setup(*state, request({p("music/b")}, p("out"))); }));
    }
    EXPECT_EQ(state->setup_state().setup, setup_before);
    EXPECT_EQ(read_file(state->setup_path), before) << "the old file stays whole";
    // Only the setup file itself may remain in the config folder.
    for (const auto& entry : fs::directory_iterator(dir / "config"))
        EXPECT_EQ(entry.path(), state->setup_path) << "no temporary file is left";
}

TEST_F(SetupTest, PlantedLinksAreNeverWrittenThrough) {
    // A link to this file is planted at each place where the service writes a file of its own
    // making: the two write-test names and the setup file's .part file.
    auto victim = dir.write("victim", "precious");
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "arch");
    fs::create_symlink(victim, dir / "out/.quillmere-schreibtest");
    fs::create_symlink(victim, dir / "arch/.quillmere-schreibtest");
    // A save writes beside the setup file; whatever is planted there is not what it writes to.
    fs::create_symlink(victim, dir / "config/quillmere-einrichtung.json.part");

    apply_setup(*state, request({p("music/a")}, p("out"), p("arch")));
    set_settings(*state, R"({"dsd":256})");
    // No write went through any of the links.
    EXPECT_EQ(read_file(victim), "precious");
    // symlink_status looks at the links themselves, so this shows that the planted links were
    // removed, not merely left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out/.quillmere-schreibtest")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "arch/.quillmere-schreibtest")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state->setup_path))) << "the setup file is not a link";
    // The save still took place in the end, with the new rate stored.
    EXPECT_EQ(read_setup(read_file(state->setup_path)).klang->dsd, 256u);
}

TEST(ServiceLog, KeepsTheLast200Lines) {
    ServiceState state("unused.json", "host", SetupState{}, Settings{}, false);
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 205; ++i) state.service_log("line " + std::to_string(i));
    auto printed = ::testing::internal::GetCapturedStdout();
    auto lines = state.log.lines();
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), "line 5");
    EXPECT_EQ(lines.back(), "line 204");
    EXPECT_EQ(printed.substr(0, 14), "line 0\nline 1\n");
}

TEST(FolderSpace, ReadsTheFileSystemOrGivesZeros) {
    TempDir dir;
    auto space = folder_space(dir.path());
    EXPECT_GT(space.total, 0u);
    EXPECT_LE(space.free, space.total);
    // used is derived from the two other numbers.
    EXPECT_EQ(space.used, space.total - space.free);
    auto none = folder_space(dir / "missing");
    // A folder that does not exist gives zeros in all three members instead of an error.
    EXPECT_EQ(to_json(none), Json::parse(R"({"free":0,"total":0,"used":0})"));
}

TEST(LiesWithin, ComparesWholeComponents) {
    struct Case {
        const char* inner;
        const char* outer;
        bool within;
    };
    // /ab is not in /a even though the text starts the same; equal paths count as within, and a
    // trailing slash on the outer path is ignored.
    const Case cases[] = {
        {"/a/b", "/a", true},   {"/a", "/a", true},     {"/ab", "/a", false},
        {"/a", "/a/b", false},  {"/a/b/c", "/a/b/", true}, {"/x/a", "/a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.inner) + " in " + c.outer);
        EXPECT_EQ(lies_within(c.inner, c.outer), c.within);
    }
}

}  // namespace
}  // namespace quillmere
