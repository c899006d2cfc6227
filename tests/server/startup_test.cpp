/*
 * Tests service startup in two ways. One runs the built server binary as a child process and
 * checks its standard output, standard error, exit status and HTTP answers. The other calls the
 * startup functions directly: command-line parsing, setup file location, host name choice, setup
 * resolution and setup loading. ServiceProcess forks and execs the binary with a pipe on each
 * output stream; a test reads the banner through read_lines, takes the port from it, then talks to
 * that port with an httplib client. The search index's ready line may arrive anywhere in standard
 * output, so ServiceProcess moves it into a buffer of its own as it reads, and banner checks never
 * see it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "common/lang.h"
#include "common/platform/platform.h"
#include "common/version.h"
#include "server/startup.h"
#include "server/state/service_state.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace quillmere {
namespace {

using testing::error_of;
using testing::TempDir;

// The real service binary, its standard output and error read as it runs.
class ServiceProcess {
public:
    // Forks; the child sends its standard output and error into two pipes and execs the binary,
    // while the parent keeps only the two read ends. argv starts with the binary path, continues
    // with args and ends with a null pointer, as execv expects. extra_env is a NAME=value string.
    explicit ServiceProcess(std::vector<std::string> args, fs::path binary = QUILLMERE_SERVER_BINARY,
                            const char* extra_env = nullptr) {
        int out[2], err[2];
        // Throws before any process has been forked.
        if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            // Descriptors 1 and 2 stay open in the child. Closing the originals means the child
            // holds no read end and no second write end, so the parent's reads reach end of file
            // once the child's output closes.
            for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
            std::vector<char*> argv{binary.string().data()};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // putenv runs in the forked child only, right before exec, so the test process's own
            // environment is unchanged.
            if (extra_env) putenv(const_cast<char*>(extra_env));
            execv(binary.c_str(), argv.data());
            // Status 127 marks a failed exec. _exit skips atexit handlers, so the forked copy of
            // the test process runs no test-framework cleanup.
            _exit(127);
        }
        // Without closing the parent's write ends, a read would never see end of file, and
        // wait_exit and read_lines would wait for the full 20-second poll timeout.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // Kills and reaps the child unless wait_exit already reaped it and set pid_ to -1, then closes
    // both read ends.
    ~ServiceProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // Reads standard output until it holds `count` lines or the process ends. The search index's
    // line is kept apart (search_line()): its builder thread writes it whenever it is done,
    // before or after the banner.
    std::string read_lines(std::size_t count) {
        // Counts newlines in everything read so far. Search lines were already removed by
        // read_some, so they never count toward `count`. The whole buffer is returned, which can
        // hold more than `count` lines if a single read brought them in together.
        while (std::count(out_text_.begin(), out_text_.end(), '\n') < static_cast<long>(count)) {
            // read_some gives false after 20 quiet seconds or when no pipe yields bytes. The
            // partial text is then returned as it stands.
            if (!read_some()) break;
        }
        return out_text_;
    }

    // Waits for the process to end; returns its status and what it wrote to standard error.
    int wait_exit() {
        // Draining both pipes first keeps the child from blocking on a full pipe before it can
        // exit, and keeps its text for err_text.
        while (read_some()) {
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        // Marks the child reaped, so the destructor sends no kill.
        pid_ = -1;
        // A child ended by a signal reports -1, which no exit status 0..255 can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A zero poll timeout reads only what is already buffered. That text is added to what
    // read_some collected earlier, so repeated calls return the same growing text.
    std::string err_text() {
        // Standard error is written before the banner, so whatever is there by now is complete.
        pollfd p{err_, POLLIN, 0};
        char buffer[4096];
        while (poll(&p, 1, 0) > 0) {
            ssize_t n = read(err_, buffer, sizeof buffer);
            if (n <= 0) break;
            err_text_.append(buffer, static_cast<size_t>(n));
        }
        return err_text_;
    }

    // The search index's first line, read until it comes or the process ends.
    std::string search_line() {
        // Stops as soon as one search line has been split off. On timeout or end of stream,
        // search_text_ is empty, find gives npos, npos + 1 wraps to 0, and substr(0, 0) returns an
        // empty string.
        while (search_text_.empty() && read_some()) {
        }
        return search_text_.substr(0, search_text_.find('\n') + 1);
    }

private:
    // Waits up to 20 seconds for either pipe, then reads at most one 4096-byte chunk from each
    // ready pipe. POLLHUP is checked along with POLLIN so a closed pipe is read; its read returns
    // 0, which is not counted as progress.
    bool read_some() {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (poll(fds, 2, 20000) <= 0) return false;
        char buffer[4096];
        bool any = false;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<size_t>(n));
                any = true;
            }
        }
        // Runs after every read, so a search line that has fully arrived is removed before
        // read_lines counts newlines.
        set_search_lines_apart();
        return any;
    }

    // Moves every complete line starting with the German or English search-ready prefix from
    // out_text_ to search_text_. A prefix found in the middle of a line is skipped by resuming the
    // search at that line's end. A line whose newline has not come yet is left for the next read.
    // After an erase the search resumes at the same index, which now holds the text that followed.
    void set_search_lines_apart() {
        for (const char* start : {"Suche bereit: ", "Search ready: "}) {
            for (auto at = out_text_.find(start); at != std::string::npos; at = out_text_.find(start, at)) {
                const auto end = out_text_.find('\n', at);
                if (end == std::string::npos) break;
                // Only a match at offset 0 or right after a newline starts a search line.
                if (at != 0 && out_text_[at - 1] != '\n') {
                    at = end;
                    continue;
                }
                search_text_ += out_text_.substr(at, end + 1 - at);
                out_text_.erase(at, end + 1 - at);
            }
        }
    }

    // pid_ becomes -1 once the child is reaped; out_ and err_ are the parent's read ends.
    // out_text_ is standard output minus search lines, search_text_ holds the removed search
    // lines, and err_text_ is all of standard error.
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string out_text_, err_text_, search_text_;
};

std::uint16_t port_from_banner(const std::string& banner) {
    auto at = banner.find("127.0.0.1:");
    return static_cast<std::uint16_t>(std::stoi(banner.substr(at + 10)));
}

TEST(StartupProcess, FreshStartShowsTheEmptySetupAndServes) {
    TempDir dir;
    // Port 0 lets the system choose the port; the real one appears in the banner.
    ServiceProcess service({"--config", (dir / "setup.json").string(), "--bind", "127.0.0.1", "--port", "0"});
    auto out = service.read_lines(3);
    std::uint16_t port = port_from_banner(out);
    // With no libraries the library line is left empty after its label. The output line points the
    // user to the setup tab.
    EXPECT_EQ(out, "Quillmere-Oberfläche läuft auf http://127.0.0.1:" + std::to_string(port) +
                       "/ (im Heimnetz: http://<IP dieses Rechners>:" + std::to_string(port) +
                       "/)\nBibliothek: \nAusgabe: noch nicht eingestellt – im Browser den Reiter „Einrichtung“ "
                       "öffnen\n");
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/api/settings");
    ASSERT_TRUE(res);
    // With no setup file, the settings endpoint returns the built-in defaults, with keys in
    // alphabetical order.
    EXPECT_EQ(res->body,
              R"({"bits":24,"dither":true,"dsd":128,"dsd_hinf":1.45,"dsd_order":7,"family":"auto","filter":"nyquist",)"
              R"("format":"dsf","gain":"auto","gapless":false,"noise_shaping":true,"target":"8fs"})");
    EXPECT_FALSE(fs::exists(dir / "setup.json")) << "starting writes no setup file";
    EXPECT_EQ(service.search_line(), "Suche bereit: 0 Ordner\n") << "the index of no library is ready at once";
}

TEST(StartupProcess, HostAliasesAreAnsweredAndOtherNamesRefused) {
    TempDir dir;
    ServiceProcess service({"--config", (dir / "setup.json").string(), "--bind", "127.0.0.1", "--port", "0",
                            "--host-alias", "nas.fritz.box", "--host-alias", "musik"});
    httplib::Client client("127.0.0.1", port_from_banner(service.read_lines(3)));
    // An alias matches with a port appended and in any letter case. A name that is neither bound
    // nor an alias gets 403.
    for (const auto& [host, status] : {std::pair{"nas.fritz.box:8484", 200}, std::pair{"MUSIK", 200},
                                       std::pair{"elsewhere.example", 403}}) {
        SCOPED_TRACE(host);
        auto res = client.Get("/api/settings", {{"Host", host}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, status);
    }
}

TEST(StartupProcess, LeftoverSpillFoldersAreSweptAtStart) {
    TempDir dir;
    // Two folders follow the spill-folder naming, one empty and one holding a file; a third folder
    // does not. All three sit under the TMPDIR handed to the child.
    fs::create_directories(dir / "tmp/quillmere-stufe1-4242-0");
    dir.write("tmp/quillmere-stufe1-4242-1/phase-0", "x");
    fs::create_directories(dir / "tmp/keep-me");
    std::string tmpdir = "TMPDIR=" + (dir / "tmp").string();
    ServiceProcess service({"--config", (dir / "setup.json").string(), "--bind", "127.0.0.1", "--port", "0"},
                           QUILLMERE_SERVER_BINARY, tmpdir.c_str());
    // Four lines: the sweep report is printed before the three banner lines.
    auto out = service.read_lines(4);
    // rfind(text, 0) == 0 checks that the output starts with text.
    EXPECT_EQ(out.rfind("2 liegengebliebene Zwischenordner im Temp-Ordner entfernt\nQuillmere-Oberfläche", 0), 0u)
        << out;
    EXPECT_FALSE(fs::exists(dir / "tmp/quillmere-stufe1-4242-0"));
    EXPECT_FALSE(fs::exists(dir / "tmp/quillmere-stufe1-4242-1"));
    EXPECT_TRUE(fs::exists(dir / "tmp/keep-me"));
}

TEST(StartupProcess, BrokenSetupFileFallsBackToTheCommandLine) {
    TempDir dir;
    auto setup = dir.write("setup.json", "this is not json");
    fs::create_directories(dir / "A");
    fs::create_directories(dir / "B");
    // The short and long library options both add to the list, in command-line order, and the
    // banner joins the entries with ", ".
    ServiceProcess service({"--config", setup.string(), "--bind", "127.0.0.1", "--port", "0", "-l",
                            (dir / "A").string(), "--library", (dir / "B").string(), "-o", (dir / "T").string()});
    auto out = service.read_lines(3);
    EXPECT_NE(out.find("Bibliothek: " + (dir / "A").string() + ", " + (dir / "B").string() + "\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Ausgabe: " + (dir / "T").string() + "\n"), std::string::npos) << out;
    // The warning goes to standard error and ends with the parser's own reason, which this test
    // leaves unchecked.
    EXPECT_EQ(service.err_text().rfind("Einrichtung in " + setup.string() + " nicht lesbar, nehme die Vorgaben: ", 0),
              0u)
        << service.err_text();
    EXPECT_EQ(testing::read_file(setup), "this is not json") << "the broken file stays until the next save";
}

TEST(StartupProcess, StoredEnglishSwitchesEverythingButTheFirstBannerLine) {
    TempDir dir;
    fs::create_directories(dir / "music");
    // The stored setup names one existing library and one missing one, English as the language,
    // and a klang block with dsd 96.
    auto setup = dir.write("setup.json", R"({"libraries":[")" + (dir / "music").string() + R"(", "/gone"],
        "output":"","sprache":"en","klang":{"dsd":96}})");
    ServiceProcess service({"--config", setup.string(), "--bind", "127.0.0.1", "--port", "0"});
    auto out = service.read_lines(4);
    // The "Setup from" line is already English, but the line right after it, the first banner
    // line, stays German.
    EXPECT_EQ(out.rfind("Setup from " + setup.string() + "\nQuillmere-Oberfläche läuft auf", 0), 0u) << out;
    EXPECT_NE(out.find("\nLibrary: " + (dir / "music").string() + "\nOutput: not set yet – open the Setup tab in the "
                                                                   "browser\n"),
              std::string::npos)
        << out;
    // Only the missing library is reported, in English, and the service starts with the remaining
    // one.
    EXPECT_EQ(service.err_text(), "Music folder not reachable, skipped: /gone (No such file or directory)\n");
    httplib::Client client("127.0.0.1", port_from_banner(out));
    auto res = client.Get("/api/settings");
    ASSERT_TRUE(res);
    // dsd 96 is not accepted, so startup falls back to the full default settings, whose dsd is
    // 128.
    EXPECT_NE(res->body.find(R"("dsd":128)"), std::string::npos) << "invalid stored settings give the defaults";
}

TEST(StartupProcess, PortInUseEndsWithAnError) {
    // Keeps a loopback port busy by binding port 0, listening on it and reading back the port the
    // system chose.
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(sock, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string port = std::to_string(ntohs(addr.sin_port));

    TempDir dir;
    ServiceProcess service({"--config", (dir / "setup.json").string(), "--bind", "127.0.0.1", "--port", port});
    // Exit status 1 and a German error naming the address and port.
    EXPECT_EQ(service.wait_exit(), 1);
    EXPECT_EQ(service.err_text(),
              "Error: Server auf 127.0.0.1:" + port + ": Address already in use\n");
    close(sock);
}

// Gets a loopback port number from the system by binding port 0, then closes the socket so the
// service can bind that number itself. Bundle mode needs the port known in advance because the
// first process ends before printing anything.
std::uint16_t free_port() {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
    close(sock);
    return ntohs(addr.sin_port);
}

// Retries until the service on `port` answers (or stops answering), for at most ten seconds.
::testing::AssertionResult wait_until_serving(std::uint16_t port, bool serving) {
    // A request that gets any HTTP answer counts as serving; a failed connection counts as not
    // serving.
    httplib::Client client("127.0.0.1", port);
    return testing::eventually(serving ? "the service to answer" : "the service to stop answering",
                               [&] { return static_cast<bool>(client.Get("/api/settings")) == serving; },
                               std::chrono::seconds(10));
}

TEST(StartupProcess, BundleModeRelaunchesInTheBackground) {
    TempDir dir;
    // Copying the binary into an .app layout makes it see itself as run from a bundle, which is
    // judged by its path.
    auto macos = dir / "Quillmere.app/Contents/MacOS";
    fs::create_directories(macos);
    fs::copy_file(QUILLMERE_SERVER_BINARY, macos / "quillmere-server");
    std::string port = std::to_string(free_port());
    std::vector<std::string> args{"--bind", "127.0.0.1", "--port", port};

    // The first copy starts the background copy and ends at once; the background copy serves.
    // Without --config, a bundle keeps its setup in the Application Support folder under HOME.
    std::string home = "HOME=" + dir.path().string();
    ServiceProcess first(args, macos / "quillmere-server", home.c_str());
    // Exit 0 with empty standard error from the first copy; the port keeps answering after it has
    // gone, because the relaunched copy serves it.
    EXPECT_EQ(first.wait_exit(), 0);
    EXPECT_EQ(first.err_text(), "");
    ASSERT_TRUE(wait_until_serving(static_cast<std::uint16_t>(std::stoi(port)), true));
    // With no --config, the bundle rule created the Application Support folder under the given
    // HOME.
    EXPECT_TRUE(fs::is_directory(dir / "Library/Application Support/Quillmere"));

    // A second bundle start finds the port taken: it opens the browser and ends with status 0.
    ServiceProcess second(args, macos / "quillmere-server", home.c_str());
    EXPECT_EQ(second.wait_exit(), 0);
    // From a terminal the same is an error.
    ServiceProcess terminal({"--config", (dir / "setup.json").string(), "--bind", "127.0.0.1", "--port", port});
    EXPECT_EQ(terminal.wait_exit(), 1);
    EXPECT_EQ(terminal.err_text(), "Error: Server auf 127.0.0.1:" + port + ": Address already in use\n");

    // The background copy may be ended from the page.
    httplib::Client client("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)));
    // The quit request is answered with {"ok":true}; the wait that follows confirms the background
    // copy stops answering.
    auto res = client.Post("/api/quit");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"ok":true})");
    EXPECT_TRUE(wait_until_serving(static_cast<std::uint16_t>(std::stoi(port)), false));

    // With QUILLMERE_SERVER set, a bundle start serves in the foreground.
    ServiceProcess background({"--config", (dir / "setup.json").string(), "--bind", "127.0.0.1", "--port", "0"},
                              macos / "quillmere-server", "QUILLMERE_SERVER=1");
    // With the variable set, the bundle copy prints the normal banner on its own standard output
    // instead of relaunching.
    EXPECT_NE(background.read_lines(3).find("Bibliothek: "), std::string::npos);
}

// Each case checks only success against failure. 70000 is above the 16-bit port range and -1 below
// it, so both are refused.
TEST(StartupProcess, CommandLineUsageAndVersion) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
    };
    const Case cases[] = {
        {{"--version"}, true},
        {{"--help"}, true},
        {{"--port", "70000"}, false},
        {{"--port", "-1"}, false},
        {{"--unknown"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        ServiceProcess service(c.args);
        EXPECT_EQ(service.wait_exit() == 0, c.ok);
    }
    ServiceProcess version({"-V"});
    // -V and -h are the short forms. The version line is the binary name followed by
    // quillmere_version.
    EXPECT_EQ(version.read_lines(1), std::string("quillmere-server ") + quillmere_version + "\n");
    ServiceProcess help({"-h"});
    // Asks for up to 30 lines; a shorter help text is returned once the process closes its output.
    auto text = help.read_lines(30);
    EXPECT_NE(text.find("Browser-Oberfläche für den Quillmere (nur fürs Heimnetz)."), std::string::npos) << text;
    EXPECT_NE(text.find("Port im Heimnetz"), std::string::npos) << text;
}

TEST(Startup, CommandLineDefaultsAndRepeats) {
    const char* argv[] = {"quillmere-server", "-l", "A", "--library", "B", "-o", "T", "-p", "9000", "--host-name", ""};
    // Takes argc and argv as main does; on success the result variant holds a CommandLine.
    auto parsed = parse_command_line(11, argv);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed));
    auto cmd = std::get<CommandLine>(parsed);
    EXPECT_EQ(cmd.libraries, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(cmd.output, "T");
    EXPECT_EQ(cmd.port, 9000);
    // Options left out take their defaults: bind to all interfaces, no aliases, ramdisk base /mnt.
    // The explicit empty --host-name stays an empty string.
    EXPECT_EQ(cmd.bind, "0.0.0.0");
    EXPECT_EQ(cmd.host_name, "");
    EXPECT_TRUE(cmd.host_aliases.empty());
    EXPECT_EQ(cmd.ramdisk_base, "/mnt");

    const char* aliases[] = {"quillmere-server", "--host-alias", "nas", "--host-alias", "nas.fritz.box",
                             "--ramdisk-base", "/srv/ram"};
    cmd = std::get<CommandLine>(parse_command_line(7, aliases));
    // Repeated --host-alias options collect in order.
    EXPECT_EQ(cmd.host_aliases, (std::vector<std::string>{"nas", "nas.fritz.box"}));
    EXPECT_EQ(cmd.ramdisk_base, "/srv/ram");

    const char* bare[] = {"quillmere-server"};
    cmd = std::get<CommandLine>(parse_command_line(1, bare));
    // With no options the port is 8484 and config stays unset, leaving the setup file to the
    // location rule.
    EXPECT_EQ(cmd.port, 8484);
    EXPECT_FALSE(cmd.config);
}

TEST(Startup, SetupFileRule) {
    const fs::path bundle_exe = "/Applications/Quillmere.app/Contents/MacOS/quillmere-server";
    const fs::path installed = "/usr/bin/quillmere-server";
    const fs::path built = "/src/quillmere/build/quillmere-server";
    Environment home;
    home.home = "/home/ada";
    Environment xdg = home;
    xdg.xdg_config_home = "/home/ada/conf";
    Environment relative_xdg = home;
    relative_xdg.xdg_config_home = "conf";  // not absolute: to be ignored
    Environment empty_home;
    empty_home.home = "";
    Environment xdg_without_home;
    xdg_without_home.xdg_config_home = "/home/ada/conf";
    CommandLine with_config;
    with_config.config = "rel/conf.json";
    struct Case {
        const char* name;
        const CommandLine cmd;
        bool bundle;
        Environment env;
        std::optional<fs::path> exe;
        bool build_folder;
        fs::path expected;
        bool create_folder;
    };
    // The cases trace this order: --config, taken as given; then the bundle's Application Support
    // folder under HOME; then the build folder; then XDG_CONFIG_HOME, only if absolute; then
    // HOME/.config; then the executable's folder; then the bare file name. An empty HOME counts as
    // none. Only the per-user locations ask for their folder to be created.
    const Case cases[] = {
        {"--config wins everywhere", with_config, true, xdg, bundle_exe, false, "rel/conf.json", false},
        {"--config from a build", with_config, false, home, built, true, "rel/conf.json", false},
        {"bundle", {}, true, xdg, bundle_exe, false,
         "/home/ada/Library/Application Support/Quillmere/quillmere-einrichtung.json", true},
        {"bundle without HOME", {}, true, xdg_without_home, bundle_exe, false,
         "/Applications/Quillmere.app/Contents/MacOS/quillmere-einrichtung.json", false},
        {"build folder", {}, false, xdg, built, true, "/src/quillmere/build/quillmere-einrichtung.json", false},
        {"installed, XDG_CONFIG_HOME", {}, false, xdg, installed, false,
         "/home/ada/conf/quillmere/quillmere-einrichtung.json", true},
        {"installed, HOME", {}, false, home, installed, false,
         "/home/ada/.config/quillmere/quillmere-einrichtung.json", true},
        {"relative XDG_CONFIG_HOME ignored", {}, false, relative_xdg, installed, false,
         "/home/ada/.config/quillmere/quillmere-einrichtung.json", true},
        {"installed, no home", {}, false, Environment{}, installed, false, "/usr/bin/quillmere-einrichtung.json", false},
        {"installed, empty HOME", {}, false, empty_home, installed, false, "/usr/bin/quillmere-einrichtung.json", false},
        {"executable unknown", {}, false, Environment{}, std::nullopt, false, "quillmere-einrichtung.json", false},
        {"executable unknown, HOME", {}, false, home, std::nullopt, false,
         "/home/ada/.config/quillmere/quillmere-einrichtung.json", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // setup_file_rule makes the decision without touching the disk; setup_file_location,
        // tested below, also looks for the build marker and creates the folder.
        auto choice = setup_file_rule(c.cmd, c.bundle, c.env, c.exe, c.build_folder);
        EXPECT_EQ(choice.path, c.expected);
        EXPECT_EQ(choice.create_folder, c.create_folder);
    }

    EXPECT_TRUE(platform::is_bundle_path(bundle_exe.string()));
    EXPECT_FALSE(platform::is_bundle_path("/usr/local/bin/quillmere-server"));
    // The test binary is not inside a bundle.
    EXPECT_FALSE(platform::running_from_bundle());
}

// The build folder is told by its CMakeCache.txt, and the chosen folder is created.
TEST(Startup, SetupFileLocation) {
    TempDir dir;
    Environment env;
    env.home = (dir / "home").string();
    fs::create_directories(dir / "build");
    dir.write("build/CMakeCache.txt", "");
    // A CMakeCache.txt beside the executable marks a build folder, so the file goes there and no
    // home folder is created.
    EXPECT_EQ(setup_file_location({}, false, env, dir / "build/quillmere-server"),
              dir / "build/quillmere-einrichtung.json");
    EXPECT_FALSE(fs::exists(dir / "home"));
    // Without the marker the HOME rule applies, and its .config/quillmere folder is created on the
    // spot.
    EXPECT_EQ(setup_file_location({}, false, env, dir / "bin/quillmere-server"),
              dir / "home/.config/quillmere/quillmere-einrichtung.json");
    EXPECT_TRUE(fs::is_directory(dir / "home/.config/quillmere"));
    EXPECT_EQ(setup_file_location({}, true, env, dir / "Q.app/Contents/MacOS/quillmere-server"),
              dir / "home/Library/Application Support/Quillmere/quillmere-einrichtung.json");
    EXPECT_TRUE(fs::is_directory(dir / "home/Library/Application Support/Quillmere"));
}

TEST(Startup, HostNameRule) {
    TempDir dir;
    // Writes a shell script that the owner may run; a MacPlatform built with it as scutil runs it
    // to read the computer name.
    auto script = [&](const char* name, const std::string& body) {
        auto path = dir.write(name, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    };
    auto mac = [](fs::path scutil) {
        platform::MacTools tools;
        tools.scutil = std::move(scutil);
        return platform::MacPlatform(tools);
    };
    // named answers only to "--get ComputerName", padding the name with spaces that the rule
    // trims. blank prints only spaces, failing prints a name but exits 1, and missing points at no
    // file.
    auto named = mac(script("named", "[ \"$1 $2\" = \"--get ComputerName\" ] && printf '  Studio Mac\\n'\n"));
    auto blank = mac(script("blank", "printf '  \\n'\n"));
    auto failing = mac(script("failing", "echo Name; exit 1\n"));
    auto missing = mac(dir / "no-such-tool");

    Environment env;
    env.computername = "WIN-PC";
    env.hostname = "linux-box";
    Environment only_hostname;
    only_hostname.hostname = "linux-box";
    Environment bad_utf8;
    bad_utf8.computername = "\xFF";
    bad_utf8.hostname = "";

    struct Case {
        const char* name;
        std::optional<std::string> option;
        const platform::Platform* platform;
        const Environment* env;
        std::string expected;
    };
    Environment none;
    // Order of choice: the option, even when empty; then a non-blank name from scutil exiting 0;
    // then COMPUTERNAME; then HOSTNAME; then the fixed name Quillmere. A COMPUTERNAME that is not
    // valid UTF-8 is skipped, but an empty HOSTNAME is still taken.
    const Case cases[] = {
        {"option wins, even empty", std::string(""), &named, &env, ""},
        {"scutil", std::nullopt, &named, &env, "Studio Mac"},
        {"blank scutil", std::nullopt, &blank, &env, "WIN-PC"},
        {"failing scutil", std::nullopt, &failing, &env, "WIN-PC"},
        {"missing scutil", std::nullopt, &missing, &only_hostname, "linux-box"},
        {"invalid COMPUTERNAME, empty HOSTNAME counts", std::nullopt, &missing, &bad_utf8, ""},
        {"nothing", std::nullopt, &missing, &none, "Quillmere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_host_name(c.option, *c.platform, *c.env), c.expected);
    }
    char buffer[256] = {};
    gethostname(buffer, sizeof buffer - 1);
    // The buffer is zeroed and one byte is held back, so the name stays terminated even at full
    // length.
    EXPECT_EQ(platform::LinuxPlatform().computer_name(), std::string(buffer));
}

TEST(Startup, ResolveReportsWhatItSkips) {
    set_display_language(Language::De);
    TempDir dir;
    fs::create_directories(dir / "music");
    dir.write("file", "x");
    quillmere::Setup setup;
    setup.libraries = {(dir / "music").string(), (dir / "gone").string(), (dir / "file").string()};
    // Spaces around the output path are trimmed, and the missing output folder is created.
    setup.output = "  " + (dir / "new/out").string() + " ";
    // This path lies under a regular file, so it cannot be reached; the archive is reported and
    // stays unset.
    setup.archiv = (dir / "file/archive").string();
    std::ostringstream err;
    auto state = resolve_setup(setup, err);
    EXPECT_EQ(state.libraries, std::vector<fs::path>{dir / "music"});
    EXPECT_EQ(state.output, dir / "new/out");
    EXPECT_TRUE(fs::is_directory(dir / "new/out"));
    EXPECT_FALSE(state.archive);
    // One German line per problem, libraries first, then the archive. Where the system gave a
    // reason, it follows in parentheses.
    EXPECT_EQ(err.str(), "Musikordner nicht erreichbar, übersprungen: " + (dir / "gone").string() +
                             " (No such file or directory)\nMusikordner ist kein Ordner, übersprungen: " +
                             (dir / "file").string() + "\nArchiv nicht erreichbar: " + (dir / "file/archive").string() +
                             " (Not a directory)\n");
    EXPECT_EQ(state.setup, setup) << "the stored texts are kept as they are";
}

// A stored setup that breaks a folder rule (here: the target inside the music) activates no
// target and no archive, creates nothing, and says why; every action needing the target is
// refused with that text.
TEST(Startup, AStoredSetupThatBreaksAFolderRuleActivatesNoFolder) {
    set_display_language(Language::De);
    TempDir dir;
    fs::create_directories(dir / "music/Album");
    quillmere::Setup setup;
    setup.libraries = {(dir / "music").string()};
    setup.output = (dir / "music/RAM").string();
    setup.archiv = (dir / "archive").string();
    std::ostringstream err;
    // The target inside a music folder breaks a folder rule, so resolution stops short of creating
    // any folder.
    SetupState resolved = resolve_setup(setup, err);
    const std::string problem = "das Ziel " + (dir / "music/RAM").string() + " liegt im Musikordner " +
                                (dir / "music").string() + ". Bitte ein eigenes Ziel wählen, z. B. die RAM-Disk";
    EXPECT_EQ(resolved.problem, problem);
    EXPECT_FALSE(resolved.output);
    EXPECT_FALSE(resolved.archive);
    // The archive breaks no rule itself, yet it is neither created nor activated.
    EXPECT_FALSE(fs::exists(dir / "music/RAM"));
    EXPECT_FALSE(fs::exists(dir / "archive"));
    EXPECT_EQ(err.str(), "Einrichtung verletzt eine Ordnerregel, Ziel und Archiv bleiben aus: " + problem + "\n");

    // A service state built from this resolution keeps the problem text; error_of catches what
    // each folder accessor throws.
    ServiceState state(dir / "setup.json", "host", resolved, Settings{}, false);
    EXPECT_EQ(error_of([&] { state.output_folder(); }), problem);
    EXPECT_EQ(error_of([&] { state.archive_folder(); }), problem);
}

TEST(Startup, LoadingOutcomes) {
    set_display_language(Language::De);
    TempDir dir;
    CommandLine cmd;
    // The second library has an invalid UTF-8 byte, which loading replaces with the replacement
    // character.
    cmd.libraries = {"/A", "/B\xFF"};
    cmd.output = "/T";
    std::ostringstream out, err;

    // A missing file gives Unreadable and the command line's libraries and output, and prints
    // nothing.
    auto missing = load_setup(dir / "none.json", cmd, out, err);
    EXPECT_EQ(missing.source, SetupSource::Unreadable);
    EXPECT_EQ(missing.setup.libraries, (std::vector<std::string>{"/A", "/B\xEF\xBF\xBD"}));
    EXPECT_EQ(missing.setup.output, "/T");
    EXPECT_EQ(out.str() + err.str(), "") << "a missing file is passed over silently";

    // A broken file is named, whatever broke it: the next save would replace it.
    struct Broken {
        const char* name;
        std::string content;
        const char* why;
    };
    const Broken broken[] = {
        {"bad.json", R"({"libraries":[]})", "missing field `output`"},
        {"latin1.json", "{\"libraries\":[\"\xE4\"],\"output\":\"\"}", "stream did not contain valid UTF-8"},
        // Each open bracket would cost the reader memory of its own: 8 MB of them, gigabytes.
        {"deep.json", std::string(8'000'000, '['), "nesting deeper than 64 levels"},
    };
    // Each broken file gives Invalid, keeps the command line's output and writes one line to err
    // naming the file and the reason.
    for (const auto& b : broken) {
        SCOPED_TRACE(b.name);
        // err is cleared before each case so every check sees only its own line.
        err.str("");
        auto invalid = load_setup(dir.write(b.name, b.content), cmd, out, err);
        EXPECT_EQ(invalid.source, SetupSource::Invalid);
        EXPECT_EQ(invalid.setup.output, "/T");
        EXPECT_EQ(err.str(), "Einrichtung in " + (dir / b.name).string() + " nicht lesbar, nehme die Vorgaben: " +
                                 b.why + "\n");
    }

    // A valid file supplies its libraries in place of the command line's, applies its language at
    // once and reports its path on out.
    auto valid = load_setup(dir.write("ok.json", R"({"libraries":["/M"],"output":"","sprache":"en"})"), cmd, out, err);
    EXPECT_EQ(valid.source, SetupSource::File);
    EXPECT_EQ(valid.setup.libraries, std::vector<std::string>{"/M"});
    EXPECT_EQ(display_language(), Language::En);
    EXPECT_EQ(out.str(), "Setup from " + (dir / "ok.json").string() + "\n");
    // Every load sets the language, so this file's "EN" switches the display back to German.
    load_setup(dir.write("de.json", R"({"libraries":[],"output":"","sprache":"EN"})"), cmd, out, err);
    EXPECT_EQ(display_language(), Language::De) << "only the exact letters en mean English";

    quillmere::Setup stored;
    stored.klang = Settings{};
    stored.klang->dsd = 256;
    // startup_settings keeps a stored klang block only if the block as a whole is valid: dsd 256
    // passes, but adding bits 16 gives the complete defaults, not defaults with dsd 256.
    EXPECT_EQ(startup_settings(stored).dsd, 256u);
    stored.klang->bits = 16;
    EXPECT_EQ(startup_settings(stored), Settings{});
}

}  // namespace
}  // namespace quillmere
