// The service killed outright (SIGKILL) at the moments that leave the most behind, then started
// again on the same setup: during Stage 1 with the intermediate spilled to disk, during the DSD
// modulation, while the output is written, during a copy to the archive and during a setup save.
// After each restart the setup file is intact, the spill folder is swept, the output folder holds
// no file that looks finished but is not (only ".part" files), and what was cut short completes
// when it is asked for again. Each moment is found by watching the service (its status, files
// appearing), never by waiting a fixed time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <httplib.h>

#include "common/json.h"
#include "common/process.h"
#include "engine/plan.h"
#include "server/jobs/queue.h"
#include "server/storage/setup.h"
#include "support/eventually.h"
#include "support/sanitizer.h"
#include "support/sources.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quillmere {
namespace {

using testing::TempDir;
using testing::tool;

constexpr auto start_deadline = 30s;
constexpr auto moment_deadline = 60s;
constexpr auto finish_deadline = 180s;

// The moments to kill at last milliseconds (a setup file while it is written, a copy half done),
// so the service is watched without backing off: a poll interval, not a guess at how long
// anything takes.
constexpr auto moment_poll = 1ms;

// The real service binary on a free loopback port, its output in a file, killed with SIGKILL.
class Service {
public:
    Service(const fs::path& folder, const std::vector<std::string>& args, const std::vector<std::string>& env) {
        const fs::path log = folder / ("service-" + std::to_string(++starts_) + ".log");
        std::vector<std::string> argv_text{QUILLMERE_SERVER_BINARY, "--bind", "127.0.0.1", "--port", "0"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.insert(env_text.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        const std::regex address(R"(http://127\.0\.0\.1:(\d+)/)");
        std::smatch match;
        std::string text;
        const bool up = testing::eventually(
            "the service's banner",
            [&] {
                text = testing::read_file(log);
                return std::regex_search(text, match, address);
            },
            start_deadline);
        if (!up) throw std::runtime_error("the service did not start: " + text);
        port_ = std::stoi(match[1]);
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client_->set_read_timeout(30, 0);
    }
    ~Service() { kill(); }

    // How the service ended after `signal`: its wait status and the time it took, or nothing when
    // it was still running after `limit` (it is killed then).
    struct Ending {
        int status = 0;
        std::chrono::duration<double> took{};
    };
    std::optional<Ending> end_with(int signal, std::chrono::steady_clock::duration limit) {
        const auto sent = std::chrono::steady_clock::now();
        ::kill(pid_, signal);
        int status = 0;
        const bool ended = testing::eventually(
            "the service to end", [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit, moment_poll);
        if (!ended) return std::nullopt;
        pid_ = -1;
        return Ending{status, std::chrono::steady_clock::now() - sent};
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    Json get(const std::string& path) {
        auto r = client_->Get(path);
        if (!r || r->status != 200) throw std::runtime_error("GET " + path + " failed");
        return Json::parse(r->body);
    }
    Json post(const std::string& path, const Json& body) {
        auto r = client_->Post(path, body.dump(), "application/json");
        if (!r) throw std::runtime_error("POST " + path + " got no answer");
        Json answer = Json::parse(r->body);
        if (r->status != 200) throw std::runtime_error("POST " + path + ": " + r->body);
        return answer;
    }
    Json status() { return get("/api/status"); }
    std::string stage() {
        const Json s = status();
        return s["current"].is_object() ? s["current"]["stage"].get<std::string>() : std::string();
    }

private:
    static inline int starts_ = 0;
    pid_t pid_ = -1;
    int port_ = 0;
    std::unique_ptr<httplib::Client> client_;
};

// The files below `folder`, but for the marker by which an album claims its folder at enqueue
// (no output of a conversion).
std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file() && it->path().filename() != album_marker_name) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    return files;
}

bool is_part(const fs::path& file) { return file.filename().string().ends_with(".part"); }

std::uint64_t le(const std::string& bytes, std::size_t at, int count) {
    std::uint64_t v = 0;
    for (int i = count - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return v;
}

// A finished-looking file is complete: FLAC that the reference decoder verifies, DSF whose size is
// what its header states (the DSF layout: file size at 12, data chunk size at 80 + 4).
void expect_complete(const fs::path& file) {
    SCOPED_TRACE(file.string());
    if (file.extension() == ".flac") {
        const ProcessResult r = run_process("/usr/bin/flac", {"-t", "-s", file.string()});
        EXPECT_TRUE(r.success()) << r.err;
    } else if (file.extension() == ".dsf") {
        const std::string bytes = testing::read_file(file);
        ASSERT_GE(bytes.size(), 92u);
        EXPECT_EQ(le(bytes, 12, 8), bytes.size());
        EXPECT_LE(28 + 52 + le(bytes, 84, 8), bytes.size());
    }
}

class CrashRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Long enough that every stage lasts a moment a poll can see, short enough to convert
        // twice per case in a test run.
        for (int i = 1; i <= 2; ++i) {
            testing::make_source(album, testing::SourceRecipe("0" + std::to_string(i) + ".flac")
                                            .seconds(12)
                                            .signal({"sine", std::to_string(300 * i)})
                                            .volume(0.3));
        }
        fs::create_directories(tmp);
        fs::create_directories(output);
        fs::create_directories(archive);
    }

    std::unique_ptr<Service> start(const std::vector<std::string>& env = {}) {
        std::vector<std::string> all{"TMPDIR=" + tmp.string()};
        all.insert(all.end(), env.begin(), env.end());
        auto service = std::make_unique<Service>(dir.path(),
                                                 std::vector<std::string>{"--config", config.string(), "--library",
                                                                          library.string(), "--output", output.string()},
                                                 all);
        return service;
    }

    // Saves a setup with the archive, so that the file exists before anything is killed.
    void save_setup(Service& service, bool archive_auto = false) {
        service.post("/api/setup", Json{{"libraries", {library.string()}},
                                        {"output", output.string()},
                                        {"archiv", archive.string()},
                                        {"archiv_auto", archive_auto}});
    }

    void queue_album(Service& service) {
        ASSERT_EQ(service.post("/api/queue", Json{{"paths", {album.string()}}})["added"], 2);
    }

    // What must hold after every restart: the setup file as it was saved, no spill folder left,
    // no finished-looking output that is incomplete.
    void expect_recovered(Service& service, const std::string& setup_text) {
        EXPECT_EQ(testing::read_file(config), setup_text);
        EXPECT_NO_THROW(read_setup(testing::read_file(config)));
        EXPECT_EQ(service.get("/api/setup")["output"]["path"], output.string());
        for (const auto& entry : fs::directory_iterator(tmp))
            EXPECT_FALSE(entry.path().filename().string().starts_with("quillmere-stufe1-")) << entry.path();
        for (const auto& file : files_below(output))
            if (!is_part(file)) expect_complete(file);
    }

    // Queues the album again and waits until both tracks are done: a ".part" left by the killed
    // run is taken over, and nothing partial remains.
    void expect_converts_again(Service& service) {
        queue_album(service);
        const auto done = testing::eventually(
            "every queued track to end",
            [&] {
                const Json q = service.status()["queue"];
                return std::all_of(q.begin(), q.end(), [](const Json& item) {
                    return item["state"] == "fertig" || item["state"] == "fehler" || item["state"] == "vorhanden";
                });
            },
            finish_deadline);
        ASSERT_TRUE(done);
        // Kept in a variable: a loop over a member of the temporary status would outlive it.
        const Json queue = service.status()["queue"];
        for (const Json& item : queue) EXPECT_EQ(item["state"], "fertig") << item.dump();
        std::size_t finished = 0;
        for (const auto& file : files_below(output)) {
            EXPECT_FALSE(is_part(file)) << file;
            if (file.extension() == ".flac" || file.extension() == ".dsf") {
                expect_complete(file);
                ++finished;
            }
        }
        EXPECT_EQ(finished, 2u);
    }

    std::optional<fs::path> part_file() {
        for (const auto& file : files_below(output))
            if (is_part(file)) return file;
        return std::nullopt;
    }

    TempDir dir;
    const fs::path library = dir / "lib";
    const fs::path album = dir / "lib" / "Artist" / "Album";
    const fs::path output = dir / "out";
    const fs::path archive = dir / "archive";
    const fs::path tmp = dir / "tmp";
    const fs::path config = dir / "setup.json";
};

TEST_F(CrashRecoveryTest, KilledDuringSpilledStage1) {
    auto service = start({"QUILLMERE_AUSLAGERN=1"});
    save_setup(*service);
    const std::string setup_text = testing::read_file(config);
    queue_album(*service);
    // The moment: a spill folder of this service with a channel written into it.
    ASSERT_TRUE(testing::eventually(
        "a spill folder with a channel in it",
        [&] {
            for (const auto& entry : fs::directory_iterator(tmp))
                if (entry.path().filename().string().starts_with("quillmere-stufe1-") && !files_below(entry.path()).empty())
                    return true;
            return false;
        },
        moment_deadline, moment_poll));
    service->kill();
    ASSERT_TRUE(part_file()) << "the conversion had not begun its output";

    service = start();
    expect_recovered(*service, setup_text);
    expect_converts_again(*service);
}

TEST_F(CrashRecoveryTest, KilledDuringModulationAndDuringWriting) {
    struct Moment {
        const char* name;
        std::function<bool(Service&)> reached;
    };
    const Moment moments[] = {
        {"modulation", [](Service& s) { return s.stage().find("Modulator") != std::string::npos; }},
        // The writer streams through a 4 MiB buffer, so a ".part" that has grown is being written.
        {"writing",
         [this](Service&) {
             auto part = part_file();
             std::error_code ec;
             return part && fs::file_size(*part, ec) > 0 && !ec;
         }},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        fs::remove_all(output);
        fs::create_directories(output);
        auto service = start();
        save_setup(*service);
        service->post("/api/settings", Json{{"format", "dsf"}, {"dsd", 128}});
        const std::string setup_text = testing::read_file(config);
        queue_album(*service);
        ASSERT_TRUE(testing::eventually("the moment to kill at", [&] { return moment.reached(*service); }, moment_deadline,
                                        moment_poll));
        service->kill();

        service = start();
        expect_recovered(*service, setup_text);
        expect_converts_again(*service);
    }
}

// SIGTERM (as systemd and launchd stop a service) and SIGINT (Ctrl-C in a terminal) end the
// service cleanly within 3 s at the moments with the most to clean up: the running conversion is
// stopped, its ".part" file and spill folder are removed, the setup is left as it was saved, and
// the process exits with 0.
TEST_F(CrashRecoveryTest, SigtermAndSigintEndTheServiceCleanlyWithinThreeSeconds) {
    struct Case {
        const char* name;
        int signal;
        std::vector<std::string> env;
        std::function<bool(Service&)> reached;
    };
    const auto modulating = [](Service& s) { return s.stage().find("Modulator") != std::string::npos; };
    const auto spilled_stage1 = [this](Service&) {
        for (const auto& entry : fs::directory_iterator(tmp))
            if (entry.path().filename().string().starts_with("quillmere-stufe1-") && !files_below(entry.path()).empty())
                return true;
        return false;
    };
    const Case cases[] = {
        {"SIGTERM during the DSD modulation", SIGTERM, {}, modulating},
        {"SIGINT during the DSD modulation", SIGINT, {}, modulating},
        {"SIGTERM during a spilled Stage 1", SIGTERM, {"QUILLMERE_AUSLAGERN=1"}, spilled_stage1},
        {"SIGTERM during a spilled modulation", SIGTERM, {"QUILLMERE_AUSLAGERN=1"}, modulating},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(output);
        fs::create_directories(output);
        auto service = start(c.env);
        save_setup(*service);
        service->post("/api/settings", Json{{"format", "dsf"}, {"dsd", 128}});
        const std::string setup_text = testing::read_file(config);
        queue_album(*service);
        ASSERT_TRUE(testing::eventually("the moment to signal at", [&] { return c.reached(*service); },
                                        moment_deadline, moment_poll));

        const auto ending = service->end_with(c.signal, 10s);
        ASSERT_TRUE(ending) << "still running 10 s after the signal";
        EXPECT_TRUE(WIFEXITED(ending->status)) << "ended by signal " << WTERMSIG(ending->status);
        EXPECT_EQ(WEXITSTATUS(ending->status), 0);
        // Instrumented, one modulator step between two looks at the stop takes many times as long:
        // there only the clean ending is checked, not its time.
        if (!testing::under_thread_sanitizer) {
            EXPECT_LT(ending->took.count(), 3.0);
        }
        EXPECT_EQ(testing::read_file(config), setup_text);
        EXPECT_EQ(files_below(output), std::vector<fs::path>{}) << "no output, no part file";
        for (const auto& entry : fs::directory_iterator(tmp))
            EXPECT_FALSE(entry.path().filename().string().starts_with("quillmere-stufe1-")) << entry.path();
    }
}

TEST_F(CrashRecoveryTest, KilledDuringAnArchiveCopyCompletesWhenSavedAgain) {
    // A large file in the finished album, so the copy lasts many 4 MiB blocks.
    const fs::path saved = output / "Album";
    fs::create_directories(saved);
    std::string big(std::size_t{96} << 20, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
    dir.write("out/Album/01.flac.big", big);
    testing::make_source(saved, testing::SourceRecipe("02.flac"));

    auto service = start();
    save_setup(*service);
    const std::string setup_text = testing::read_file(config);
    service->post("/api/archive/save", Json{{"path", saved.string()}});
    ASSERT_TRUE(testing::eventually(
        "the copy to the archive half done",
        [&] {
            const Json copy = service->status()["kopie"];
            return copy.is_object() && copy["done"].get<std::uint64_t>() > 0 &&
                   copy["done"].get<std::uint64_t>() < copy["total"].get<std::uint64_t>();
        },
        moment_deadline, moment_poll));
    service->kill();

    service = start();
    expect_recovered(*service, setup_text);
    // Whatever lies in the archive under its own name is whole; the rest is a hidden temporary.
    for (const auto& file : files_below(archive)) {
        if (file.filename().string().starts_with(".")) continue;
        EXPECT_EQ(testing::read_file(file), testing::read_file(saved / file.filename())) << file;
    }
    service->post("/api/archive/save", Json{{"path", saved.string()}});
    ASSERT_TRUE(testing::eventually(
        "the copy to end", [&] { return service->status()["kopie"]["state"] != "laeuft"; }, finish_deadline));
    EXPECT_EQ(service->status()["kopie"]["state"], "fertig");
    for (const char* name : {"01.flac.big", "02.flac"})
        EXPECT_EQ(testing::read_file(archive / "Album" / name), testing::read_file(saved / name)) << name;
}

TEST_F(CrashRecoveryTest, KilledDuringASetupSaveKeepsOneWholeSetup) {
    auto service = start();
    save_setup(*service, false);
    const std::string without_auto = testing::read_file(config);
    save_setup(*service, true);
    const std::string with_auto = testing::read_file(config);

    // Saves one after another from a second thread; the moment is a temporary file beside the
    // setup, which exists only while a save is under way.
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        for (bool flag = false; !stop; flag = !flag) {
            try {
                save_setup(*service, flag);
            } catch (const std::exception&) {
                return;  // the service is gone
            }
        }
    });
    const bool caught = testing::eventually(
        "a setup save's temporary file",
        [&] {
            for (const auto& entry : fs::directory_iterator(dir.path()))
                if (entry.path().filename().string().starts_with("setup.json.") && is_part(entry.path())) return true;
            return false;
        },
        moment_deadline, moment_poll);
    service->kill();
    stop = true;
    saver.join();
    ASSERT_TRUE(caught);

    const std::string text = testing::read_file(config);
    EXPECT_TRUE(text == without_auto || text == with_auto) << text;
    service = start();
    expect_recovered(*service, text);
    // The save that was cut short left its temporary; the restart removed it.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("setup.json.")) << entry.path();
}

}  // namespace
}  // namespace quillmere
