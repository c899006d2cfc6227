/*
 * Tests the RAM disk part of the service over its HTTP API: the size rules, the checks that refuse
 * creating or removing a disk, and the create and remove jobs on macOS and Linux. RamDiskService
 * starts a real service on a loopback port and offers helpers that post JSON and wait for the
 * single background job to leave the "laeuft" state. MacRamDisk puts shell scripts in place of
 * sysctl, vm_stat, hdiutil and diskutil, and drives them through files in the test folder.
 * LinuxRamDisk points the platform at a written meminfo file and a temporary base, and mounts real
 * tmpfs disks when the process may mount.
 */
#include "server/storage/ramdisk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <thread>

#include <httplib.h>

#include "common/lang.h"
#include "common/platform/linux_parse.h"
#include "common/platform/platform.h"
#include "server/http/http_service.h"
#include "server/state/service_state.h"
#include "server/state/setup_record.h"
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

// One GiB in bytes, used to state memory sizes as whole GiB.
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// The real service on a free loopback port with the given platform, stopped when the test ends.
class RamDiskService : public ::testing::Test {
protected:
    // Call this from a subclass's SetUp once the platform is built: the setup file lives in the
    // test folder, and every later helper uses the client made here.
    void start(std::shared_ptr<const platform::Platform> system) {
        state = std::make_shared<ServiceState>(dir / "quillmere-einrichtung.json", "host", SetupState{}, Settings{},
                                               false, std::move(system));
        service = std::make_unique<testing::RunningService>(state);
        port = service->port();
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
    }
    void TearDown() override {
        // Stops the server before the subclass's TearDown goes on, so no request is still being
        // served while the folder and language are reset.
        service.reset();
    }

    Json overview() {
        auto res = client->Get("/api/ramdisk");
        // Any status other than 200 throws, so a test that reads the overview fails loudly instead
        // of parsing an error body.
        if (!res || res->status != 200) throw std::runtime_error("GET /api/ramdisk failed");
        return Json::parse(res->body);
    }
    httplib::Result post(const std::string& path, const std::string& body) {
        return client->Post(path.c_str(), body, "application/json");
    }
    // The error text of a refused request, or "" when it was accepted.
    std::string refusal(const std::string& path, const std::string& body) {
        auto res = post(path, body);
        if (!res) return "no answer";
        if (res->status == 200) return "";
        // A refusal without an "error" field is reported as "status N", so a test still sees which
        // status came back.
        return Json::parse(res->body).value("error", "status " + std::to_string(res->status));
    }
    // Polls until the job is no longer running (at most ten seconds) and returns it.
    Json finished_job() {
        Json job;
        EXPECT_TRUE(testing::eventually(
            "the RAM disk job to end",
            [&] {
                job = overview()["job"];
                // A null job also ends the wait, so this returns at once when no job was ever
                // started.
                return job.is_null() || job["state"] != "laeuft";
            },
            10s))
            << job.dump();
        // On a timeout the last job seen is printed with the failure and also returned, so the
        // caller's checks still run.
        return job;
    }
    bool job_running() {
        // Reads the job straight from the service state rather than over HTTP.
        const auto job = state->ramdisks.get();
        return job && job->state == JobState::Running;
    }

    TempDir dir;
    std::shared_ptr<ServiceState> state;
    std::unique_ptr<testing::RunningService> service;
    std::uint16_t port = 0;
    std::unique_ptr<httplib::Client> client;
};

// The cases fit a largest size of the whole GiB installed minus 4, never below 0: 18 GiB minus one
// byte floors to 17, which leaves 13. A suggestion of 16 is never exceeded.
TEST(RamDiskSizes, FollowTheInstalledMemory) {
    struct Case {
        std::uint64_t total;
        std::uint64_t max_gb, suggest_gb;
    };
    const Case cases[] = {
        {64 * gib, 60, 16}, {24 * gib, 20, 8}, {16 * gib, 12, 2}, {3 * gib, 0, 2},
        {4 * gib, 0, 2},                 // all of it would be reserved
        {18 * gib - 1, 13, 2},           // whole GiB, rounded down
        {40 * gib, 36, 16},              // the suggestion is capped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        auto sizes = ram_disk_sizes(c.total);
        EXPECT_EQ(sizes.max_gb, c.max_gb);
        EXPECT_EQ(sizes.suggest_gb, c.suggest_gb);
    }
}

// ---------------------------------------------------------------------------------------------
// macOS, with stand-ins for sysctl, vm_stat, hdiutil and diskutil.

// "hdiutil info" with two RAM disks and an ordinary disk image (/Volumes/Data).
const char* const hdiutil_info =
    "framework       : 671.100.2\n"
    "================================================\n"
    "image-path      : ram://16777216\n"
    "image-type      : read/write\n"
    "/dev/disk4\t                               \t\n"
    "/dev/disk5\tEF57347C-0000-11AA-AA11-0030654\t\n"
    "/dev/disk5s1\t41504653-0000-11AA-AA11-0030654\t/Volumes/RAM\n"
    "================================================\n"
    "image-path      : /Users/ingrid/Data.dmg\n"
    "/dev/disk6\tGUID_partition_scheme\t\n"
    "/dev/disk6s1\tApple_HFS\t/Volumes/Data\n"
    "================================================\n"
    "image-path      : ram://4194304\n"
    "/dev/disk7\t                               \t\n"
    "/dev/disk7s1\t41504653-0000-11AA-AA11-0030654\t/Volumes/Music RAM\n";

// Matches the page size the vm_stat output below announces, so pages times this gives the free
// bytes.
constexpr std::uint64_t page_bytes = 16384;

class MacRamDisk : public RamDiskService {
protected:
    void SetUp() override {
        set_display_language(Language::En);
        // Each tool path points at a script in the test folder, so the platform runs these scripts
        // and never the system's tools.
        platform::MacTools tools;
        tools.sysctl = stand_in("sysctl");
        tools.vm_stat = stand_in("vm_stat");
        tools.hdiutil = stand_in("hdiutil");
        tools.diskutil = stand_in("diskutil");
        set_memory(64 * gib, 32 * gib);
        // hdiutil info answers with the listing above, and attach prints /dev/disk9, unless a test
        // changes this.
        behave("hdiutil", "info", hdiutil_info);
        behave("hdiutil", "attach", "/dev/disk9\t\n");
        start(std::make_shared<platform::MacPlatform>(tools));
    }
    void TearDown() override {
        // A tool held at a gate is released first; otherwise the job, and with it finished_job,
        // would wait until the timeout.
        if (gate_fd >= 0) open_gate();
        if (service) finished_job();  // no job thread outlives the test's folder
        RamDiskService::TearDown();
        // The gate is closed only after the job has ended, because closing our end earlier could
        // leave a tool without its release.
        if (gate_fd >= 0) ::close(gate_fd);
        set_display_language(Language::De);
    }

    // A tool that logs its arguments to "calls" ("hdiutil [attach] [-nomount] …"), then does what
    // the files named after it and its first argument say: waits on "{tool}-{arg}.gate" when
    // that is a pipe, prints "{tool}-{arg}.out" and ".err", exits with ".status" (else 0).
    fs::path stand_in(const std::string& tool) {
        // The script appends one line per call to "calls", then looks up files named
        // "{tool}-{first argument}"; with no argument the name ends in "-".
        auto path = dir.write(
            "tools/" + tool,
            "#!/bin/sh\nd='" + (dir / "tools").string() + "'\n" +
                // One write per line: the listing may run beside a job's call.
                "line='" + tool + "'; for a in \"$@\"; do line=\"$line [$a]\"; done\n" +
                "printf '%s\\n' \"$line\" >> \"$d/calls\"\n" +
                "f=\"$d/" + tool + "-$1\"\n" +
                "if [ -p \"$f.gate\" ]; then read go < \"$f.gate\"; fi\n"
                "if [ -f \"$f.out\" ]; then cat \"$f.out\"; fi\n"
                "if [ -f \"$f.err\" ]; then cat \"$f.err\" >&2; fi\n"
                "if [ -f \"$f.status\" ]; then exit \"$(cat \"$f.status\")\"; fi\n");
        // Makes the script executable for the owner, so the platform can run it.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    void behave(const std::string& tool, const std::string& arg, const std::string& out, const std::string& err = "",
                int status = 0) {
        // All three files are always written, so values from an earlier call to behave never
        // linger; status 0 writes "0".
        dir.write("tools/" + tool + "-" + arg + ".out", out);
        dir.write("tools/" + tool + "-" + arg + ".err", err);
        dir.write("tools/" + tool + "-" + arg + ".status", std::to_string(status));
    }
    void set_memory(std::uint64_t total, std::uint64_t free) {
        behave("sysctl", "-n", std::to_string(total) + "\n");
        // vm_stat is called with no argument, so its files are named "vm_stat-" and the arg here
        // is empty. 32 GiB free becomes 2097152 pages of 16384 bytes.
        behave("vm_stat", "",
               "Mach Virtual Memory Statistics: (page size of 16384 bytes)\nPages free: " +
                   std::to_string(free / page_bytes) + ".\n");
    }
    // The calls of the tools that change something (every call but listing and memory).
    std::vector<std::string> changing_calls() {
        std::vector<std::string> calls;
        std::ifstream in(dir / "tools/calls");
        // sysctl, vm_stat and "hdiutil info" are skipped, since the overview calls them on every
        // request.
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("hdiutil [attach]") || line.starts_with("hdiutil [detach]") ||
                line.starts_with("diskutil"))
                calls.push_back(line);
        return calls;
    }
    // Lets a test count only the calls made after this point.
    void forget_calls() { fs::remove(dir / "tools/calls"); }
    // Holds the tool called with `arg` until open_gate(); the pipe is open on our side, so a
    // release written before the tool reads is not lost.
    void close_gate(const std::string& tool, const std::string& arg) {
        auto path = dir / "tools" / (tool + "-" + arg + ".gate");
        // Fails the test when the pipe already exists, so each test may hold only one gate.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Opening for both reading and writing returns without waiting for the tool to open the
        // other end.
        gate_fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(gate_fd, 0);
    }
    // Writes one line, which ends the "read go" of the single tool that waits on the pipe.
    void open_gate() { ASSERT_EQ(::write(gate_fd, "go\n", 3), 3); }
    // Renames a stand-in away, so that the tool does not exist.
    void remove_tool(const std::string& tool) { fs::rename(dir / "tools" / tool, dir / "tools" / (tool + ".gone")); }
    void restore_tool(const std::string& tool) { fs::rename(dir / "tools" / (tool + ".gone"), dir / "tools" / tool); }

    // -1 while no gate exists; TearDown uses it to decide whether to release and close a gate.
    int gate_fd = -1;
};

TEST_F(MacRamDisk, OverviewBeforeAnyJob) {
    auto res = client->Get("/api/ramdisk");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Sizes are null: these volumes do not exist on the test machine.
    EXPECT_EQ(res->body,
              R"({"disks":[{"kept":"/Volumes/RAM is not a RAM disk the Quillmere can remove","own":false,)"
              R"("path":"/Volumes/RAM","removable":false,"size":null},)"
              R"({"kept":"/Volumes/Music RAM is not a RAM disk the Quillmere can remove","own":false,)"
              R"("path":"/Volumes/Music RAM","removable":false,"size":null}],)"
              R"("job":null,"letters":[],"max_gb":60,"platform":"macos","ram_free":34359738368,)"
              R"("ram_total":68719476736,"suggest_gb":16,"tool":true})");
    // The overview must not be cached, because memory and disks change between requests.
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");

    struct Case {
        std::uint64_t total_gib, max_gb, suggest_gb;
    };
    for (const Case& c : {Case{24, 20, 8}, Case{16, 12, 2}, Case{3, 0, 2}}) {
        SCOPED_TRACE(c.total_gib);
        // Memory is written anew before each request, which shows that every overview reads the
        // memory again instead of keeping the first values.
        set_memory(c.total_gib * gib, gib);
        auto view = overview();
        EXPECT_EQ(view["ram_total"], c.total_gib * gib);
        EXPECT_EQ(view["max_gb"], c.max_gb);
        EXPECT_EQ(view["suggest_gb"], c.suggest_gb);
    }
    // With hdiutil gone, the listing fails as well, and the overview still answers 200.
    remove_tool("hdiutil");
    auto view = overview();
    EXPECT_EQ(view["tool"], false);
    EXPECT_EQ(view["disks"], Json::array()) << "without the tool nothing is listed";
}

TEST_F(MacRamDisk, CreationIsRefusedByTheFirstFailingCheck) {
    struct Case {
        const char* name;
        std::uint64_t total, free;
        std::string body;
        bool tool;
        std::string error;
    };
    const std::string size_60 = "choose a size between 1 and 60 GB (the computer has 64 GB of memory)";
    const std::string bad_name = "name only from letters, digits, spaces, - and _ (40 characters at most)";
    const std::string no_tool = "the Quillmere cannot create a RAM disk on this system";
    // The cases show the order of the checks: size first, then free memory, then the name, and the
    // tool last. The first check that fails gives the only error.
    const Case cases[] = {
        {"3 GiB: every size is refused", 3 * gib, 3 * gib, R"({"gb":1,"name":"RAM"})", true,
         "choose a size between 1 and 0 GB (the computer has 3 GB of memory)"},
        {"zero", 64 * gib, 32 * gib, R"({"gb":0,"name":"RAM"})", true, size_60},
        {"above the largest", 64 * gib, 64 * gib, R"({"gb":61,"name":"RAM"})", true, size_60},
        {"the size before the name", 64 * gib, 32 * gib, R"({"gb":61,"name":"a/b"})", true, size_60},
        {"less free than asked", 64 * gib, 305176 * page_bytes, R"({"gb":8,"name":"a/b"})", true,
         "only 5.0 GB of memory is free right now, choose less or close programs"},
        {"exactly as much free as asked", 64 * gib, 8 * gib, R"({"gb":8,"name":"a/b"})", true, bad_name},
        {"an umlaut", 64 * gib, 32 * gib, R"({"gb":8,"name":"Müsik"})", true, bad_name},
        {"a slash", 64 * gib, 32 * gib, R"({"gb":8,"name":"Music/RAM"})", true, bad_name},
        {"a way up", 64 * gib, 32 * gib, R"({"gb":8,"name":".."})", true, bad_name},
        {"only blanks", 64 * gib, 32 * gib, R"({"gb":8,"name":"   "})", true, bad_name},
        {"41 characters", 64 * gib, 32 * gib, R"({"gb":8,"name":")" + std::string(41, 'x') + "\"}", true, bad_name},
        {"40 characters pass, the tool is missing", 64 * gib, 32 * gib,
         R"({"gb":8,"name":")" + std::string(40, 'x') + "\"}", false, no_tool},
        {"Music RAM passes trimmed, the tool is missing", 64 * gib, 32 * gib, R"({"gb":8,"name":" Music RAM\t"})",
         false, no_tool},
        {"gb missing", 64 * gib, 32 * gib, R"({"name":"RAM"})", true, "missing field `gb`"},
        {"gb negative", 64 * gib, 32 * gib, R"({"gb":-1,"name":"RAM"})", true,
         "invalid type for `gb`: -1 is not a whole number of GB"},
        {"gb a fraction", 64 * gib, 32 * gib, R"({"gb":8.5,"name":"RAM"})", true,
         "invalid type for `gb`: 8.5 is not a whole number of GB"},
        {"name missing", 64 * gib, 32 * gib, R"({"gb":8})", true, "missing field `name`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_memory(c.total, c.free);
        // The tool is missing only for this case and is put back before the next one, so each case
        // runs with the memory and tool it states.
        if (!c.tool) remove_tool("hdiutil");
        EXPECT_EQ(refusal("/api/ramdisk", c.body), c.error);
        if (!c.tool) restore_tool("hdiutil");
    }
    {
        ScopedLanguage german(Language::De);
        set_memory(3 * gib, 3 * gib);
        auto res = post("/api/ramdisk", R"({"gb":1,"name":"RAM"})");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        // In German the same refusal keeps its status 400 and body shape, and only the text is
        // translated.
        EXPECT_EQ(res->body, R"x({"error":"Größe zwischen 1 und 0 GB wählen (der Rechner hat 3 GB Arbeitsspeicher)"})x");
    }
    // No refusal ran attach, detach or diskutil: all checks are made before any tool is called.
    EXPECT_TRUE(changing_calls().empty());
    EXPECT_TRUE(overview()["job"].is_null()) << "a refusal records no job";
}

TEST_F(MacRamDisk, CreatesAnApfsVolumeOfExactlyTheAskedSize) {
    ScopedLanguage german(Language::De);
    // The attach call is held at its gate, so the job stays running while the busy refusals below
    // are sent.
    close_gate("hdiutil", "attach");
    auto res = post("/api/ramdisk", R"({"gb":8,"name":"  Music RAM "})");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // The answer already names the mount point built from the trimmed name under /Volumes.
    EXPECT_EQ(Json::parse(res->body)["job"],
              (Json{{"kind", "anlegen"}, {"state", "laeuft"}, {"message", "wird angelegt …"},
                    {"path", "/Volumes/Music RAM"}}));

    // While it runs, every further job is refused.
    const std::string busy = "gerade wird schon eine RAM-Disk angelegt oder entfernt";
    EXPECT_EQ(refusal("/api/ramdisk", R"({"gb":2,"name":"Other"})"), busy);
    // A removal is refused too, even for another disk: one job at a time is allowed, whatever its
    // kind.
    EXPECT_EQ(refusal("/api/ramdisk/remove", R"({"path":"/Volumes/RAM"})"), busy);

    open_gate();
    EXPECT_EQ(finished_job(), (Json{{"kind", "anlegen"},
                                    {"state", "fertig"},
                                    {"message", "RAM-Disk /Volumes/Music RAM mit 8 GB angelegt"},
                                    {"path", "/Volumes/Music RAM"}}));
    // 8 GiB in 512-byte sectors; the name as one argument, the device as hdiutil printed it.
    EXPECT_EQ(changing_calls(), (std::vector<std::string>{"hdiutil [attach] [-nomount] [ram://16777216]",
                                                          "diskutil [erasevolume] [APFS] [Music RAM] [/dev/disk9]"}));
}

TEST_F(MacRamDisk, OnlyOneOfSimultaneousRequestsStartsAJob) {
    close_gate("hdiutil", "attach");
    constexpr int requests = 8;
    // All threads wait at the latch after making their clients, so the eight posts go out as close
    // together as possible.
    std::latch ready(requests);
    std::vector<std::string> refusals(requests);
    std::vector<std::thread> threads;
    for (int i = 0; i < requests; ++i) {
        threads.emplace_back([&, i] {
            httplib::Client own("127.0.0.1", port);
            ready.arrive_and_wait();
            auto res = own.Post("/api/ramdisk", R"({"gb":1,"name":"RAM )" + std::to_string(i) + "\"}",
                                "application/json");
            refusals[i] = !res                 ? std::string("no answer")
                          : res->status == 200 ? std::string()
                                               : Json::parse(res->body)["error"].get<std::string>();
        });
    }
    for (auto& t : threads) t.join();
    // Exactly one post starts the job; the other seven get the English busy text, since SetUp sets
    // English.
    EXPECT_EQ(std::count(refusals.begin(), refusals.end(), ""), 1);
    EXPECT_EQ(std::count(refusals.begin(), refusals.end(), "a RAM disk is already being created or removed"),
              requests - 1);
    open_gate();
    EXPECT_EQ(finished_job()["state"], "fertig");
    // Attach was held until all answers were in, so every refusal met a running job.
    EXPECT_EQ(changing_calls().size(), 2u) << "one attach, one erase";
}

TEST_F(MacRamDisk, AFailedCreationLeavesNoMemoryDiskBehind) {
    struct Case {
        const char* name;
        std::string attach_out, attach_err;
        int attach_status;
        std::string erase_err;
        int erase_status;
        bool diskutil;
        std::string message;
        std::vector<std::string> calls;
    };
    // 2 GiB in 512-byte sectors: 2147483648 / 512 = 4194304.
    const std::string attach = "hdiutil [attach] [-nomount] [ram://4194304]";
    const std::string erase = "diskutil [erasevolume] [APFS] [Scratch] [/dev/disk9]";
    const std::string detach = "hdiutil [detach] [/dev/disk9]";
    const Case cases[] = {
        {"attach fails", "", "hdiutil: attach failed - Cannot allocate memory\n", 1, "", 0, true,
         "hdiutil: hdiutil: attach failed - Cannot allocate memory", {attach}},
        {"attach prints no device", "disk9\n", " odd \n", 0, "", 0, true, "hdiutil: odd", {attach}},
        {"erasing fails", "/dev/disk9\n", "", 0, "Error: -69888: Couldn't unmount disk\n", 1, true,
         "diskutil: Error: -69888: Couldn't unmount disk", {attach, erase, detach}},
        {"diskutil cannot be started", "/dev/disk9\n", "", 0, "", 0, false,
         "diskutil cannot be started: cannot start " + (dir / "tools/diskutil").string() +
             ": No such file or directory",
         {attach, detach}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget_calls();
        behave("hdiutil", "attach", c.attach_out, c.attach_err, c.attach_status);
        behave("diskutil", "erasevolume", "", c.erase_err, c.erase_status);
        if (!c.diskutil) remove_tool("diskutil");
        // Creation itself is accepted; every failure here shows up only in the finished job.
        EXPECT_EQ(refusal("/api/ramdisk", R"({"gb":2,"name":"Scratch"})"), "");
        Json job = finished_job();
        // The tool is put back only after the job has ended, so the job surely saw it missing.
        if (!c.diskutil) restore_tool("diskutil");
        EXPECT_EQ(job["state"], "fehler");
        EXPECT_EQ(job["message"], c.message);
        EXPECT_EQ(changing_calls(), c.calls);
    }
}

TEST_F(MacRamDisk, RemovalIsRefusedForOtherDisksAndForTheTarget) {
    // A target on "/Volumes/Music RAM" refuses only that disk, not one whose name merely begins
    // the same. Both disks are the service's own.
    state->change_setup_state([](SetupState& s) {
        s.output = fs::path("/Volumes/Music RAM/Converted");
        s.setup.ramdisks = {"/Volumes/RAM", "/Volumes/Music RAM"};
    });
    struct Case {
        std::string body;
        std::string error;
    };
    const Case cases[] = {
        {R"({"path":"/Volumes/Data"})", "/Volumes/Data is not a RAM disk the Quillmere can remove"},
        {R"({"path":"/Volumes/RAM/"})", "/Volumes/RAM/ is not a RAM disk the Quillmere can remove"},
        {R"({"path":"/Volumes/RA"})", "/Volumes/RA is not a RAM disk the Quillmere can remove"},
        {R"({"path":" /Volumes/Music RAM "})",
         "/Volumes/Music RAM is the current target. Choose another target in the setup first"},
        {R"({})", "missing field `path`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(refusal("/api/ramdisk/remove", c.body), c.error);
    }
    {
        ScopedLanguage german(Language::De);
        EXPECT_EQ(refusal("/api/ramdisk/remove", R"({"path":"/Volumes/Music RAM"})"),
                  "/Volumes/Music RAM ist gerade das Ziel. Erst in der Einrichtung ein anderes Ziel wählen");
    }
    // The disk holding the archive stays too, and a disk the service did not create is not its
    // to remove, even when listed.
    state->change_setup_state([](SetupState& s) {
        s.output = fs::path("/Volumes/Music RAM/Converted");
        // A disk that holds the archive is refused like one that holds the target, while the
        // target stays on the other disk.
        s.archive = fs::path("/Volumes/RAM/Archiv");
    });
    EXPECT_EQ(refusal("/api/ramdisk/remove", R"({"path":"/Volumes/RAM"})"),
              "/Volumes/RAM holds the archive right now. Choose another archive in the setup first");
    state->change_setup_state([](SetupState& s) {
        s.output.reset();
        s.archive.reset();
        // Only the disks recorded in the setup count as the service's own; /Volumes/RAM is still
        // listed, but it is no longer removable.
        s.setup.ramdisks = {"/Volumes/Music RAM"};
    });
    EXPECT_EQ(refusal("/api/ramdisk/remove", R"({"path":"/Volumes/RAM"})"),
              "/Volumes/RAM is not a RAM disk the Quillmere can remove");
    const Json disks = overview()["disks"];
    // Disks keep the order of the hdiutil listing, so index 0 is /Volumes/RAM and index 1 is
    // /Volumes/Music RAM.
    EXPECT_EQ(disks[0]["removable"], false);
    EXPECT_EQ(disks[1]["removable"], true);
    EXPECT_EQ(disks[1]["own"], true);
    // None of the refusals called a tool that changes something, and no job was recorded.
    EXPECT_TRUE(changing_calls().empty());
    EXPECT_TRUE(overview()["job"].is_null());
}

TEST_F(MacRamDisk, RemovalDetachesWithoutForce) {
    // A target under /Volumes/RAMs only shares a text prefix with /Volumes/RAM, and it must not
    // block its removal.
    state->change_setup_state([](SetupState& s) { s.output = fs::path("/Volumes/RAMs"); });
    struct Case {
        const char* name;
        std::string err;
        int status;
        Json job;
    };
    const Case cases[] = {
        {"detached", "", 0,
         Json{{"kind", "entfernen"},
              {"state", "fertig"},
              {"message", "RAM disk /Volumes/RAM removed, the memory is free again"},
              {"path", "/Volumes/RAM"}}},
        {"in use", "hdiutil: couldn't unmount \"disk4\" - Resource busy\n", 16,
         Json{{"kind", "entfernen"},
              {"state", "fehler"},
              {"message", "not removed (is it in use?): hdiutil: couldn't unmount \"disk4\" - Resource busy"},
              {"path", "/Volumes/RAM"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget_calls();
        // The service's own disk (a removed one leaves the list).
        state->change_setup_state([](SetupState& s) { s.setup.ramdisks = {"/Volumes/RAM"}; });
        behave("hdiutil", "detach", "", c.err, c.status);
        EXPECT_EQ(refusal("/api/ramdisk/remove", R"({"path":"/Volumes/RAM"})"), "");
        EXPECT_EQ(finished_job(), c.job);
        // The detach names /dev/disk4, the first device that hdiutil lists for that image, not the
        // mounted /dev/disk5s1, and it carries no force option.
        EXPECT_EQ(changing_calls(), std::vector<std::string>{"hdiutil [detach] [/dev/disk4]"});
    }
}

// ---------------------------------------------------------------------------------------------
// Linux: real tmpfs mounts below a temporary base.

class LinuxRamDisk : public RamDiskService {
protected:
    void SetUp() override {
        set_display_language(Language::En);
        platform::LinuxTools tools;
        // 67108864 kB and 33554432 kB are 64 GiB installed and 32 GiB available.
        tools.meminfo = dir.write("meminfo", "MemTotal: 67108864 kB\nMemAvailable: 33554432 kB\n");
        tools.ramdisk_base = dir / "base";
        fs::create_directory(tools.ramdisk_base);
        // The expected paths use the resolved base, so they match what the service reports even
        // when the temporary folder's path runs through a symlink.
        base = fs::canonical(tools.ramdisk_base);
        system = std::make_shared<platform::LinuxPlatform>(tools);
        start(system);
    }
    void TearDown() override {
        // Waits for any job still running before the mounts below are removed.
        if (service) finished_job();
        RamDiskService::TearDown();
#ifdef __linux__
        // Whatever a failed test left mounted goes, so the folder can be removed.
        for (const auto& disk : system->ram_disks()) ::umount2(disk.mount_point.c_str(), MNT_DETACH);
#endif
        set_display_language(Language::De);
    }

    fs::path base;
    std::shared_ptr<platform::LinuxPlatform> system;
};

// The tool flag must match what the platform reports for this process, so the test passes with or
// without the right to mount.
TEST_F(LinuxRamDisk, OverviewAndMountPointRules) {
    auto view = overview();
    EXPECT_EQ(view["platform"], "linux");
    EXPECT_EQ(view["ram_total"], 64 * gib);
    EXPECT_EQ(view["ram_free"], 32 * gib);
    EXPECT_EQ(view["max_gb"], 60);
    EXPECT_EQ(view["tool"], system->can_create_ram_disks());
    EXPECT_EQ(view["disks"], Json::array());
    EXPECT_TRUE(view["job"].is_null());

    fs::create_directory(base / "Taken");
    fs::create_symlink(dir / "nowhere", base / "Dangling");
    // A folder that already exists under the base is refused before anything is mounted.
    EXPECT_EQ(refusal("/api/ramdisk", R"({"gb":1,"name":"Taken"})"), (base / "Taken").string() + " already exists");
    // A dangling symlink counts as existing too, and the name is trimmed before the path is built.
    EXPECT_EQ(refusal("/api/ramdisk", R"({"gb":1,"name":" Dangling "})"),
              (base / "Dangling").string() + " already exists");
    // The service never followed the symlink, so its target was never created.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

#ifdef __linux__
// Runs `f` on a thread of its own without CAP_SYS_ADMIN: capabilities belong to a thread, so the
// rest of the process keeps them.
template <typename F>
void without_mount_capability(F f) {
    // A reference capture is enough because the thread is joined before this function returns; a
    // failed ASSERT ends only the lambda.
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
        // CAP_SYS_ADMIN is capability 21, so this clears bit 21 of the first word; only the
        // effective set changes.
        data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        f();
    }).join();
}

TEST_F(LinuxRamDisk, WithoutTheRightToMountEveryCreateIsRefused) {
    // The creation is started directly on this thread and not over HTTP, because a server thread
    // would still have the capability.
    without_mount_capability([&] {
        EXPECT_FALSE(system->can_create_ram_disks());
        EXPECT_EQ(testing::error_of([&] { start_ram_disk_creation(*state, R"({"gb":1,"name":"RAM"})"); }),
                  "the Quillmere cannot create a RAM disk on this system");
    });
    // The refusal recorded no job and made no folder under the base.
    EXPECT_TRUE(overview()["job"].is_null());
    EXPECT_FALSE(fs::exists(base / "RAM"));
}

TEST_F(LinuxRamDisk, RoundTripWithARealTmpfs) {
    // Skips instead of failing where the process may not mount at all.
    if (!system->can_create_ram_disks()) GTEST_SKIP() << "this process may not mount (needs root or CAP_SYS_ADMIN)";
    const fs::path disk = base / "Music RAM";
    ASSERT_EQ(refusal("/api/ramdisk", R"({"gb":1,"name":"Music RAM"})"), "");
    Json job = finished_job();
    // The capability may be present while mounting is still refused, for example under a sandbox,
    // so such a failure skips the test too.
    if (job["state"] == "fehler" && job["message"].get<std::string>().starts_with("tmpfs cannot be mounted"))
        GTEST_SKIP() << "mounting is refused here: " << job["message"].get<std::string>();
    EXPECT_EQ(job, (Json{{"kind", "anlegen"},
                         {"state", "fertig"},
                         {"message", "RAM disk " + disk.string() + " with 1 GB created"},
                         {"path", disk.string()}}));

    // The listed size is the 1 GiB asked, and the new disk is its own and removable, with nothing
    // keeping it.
    EXPECT_EQ(overview()["disks"], (Json::array({{{"path", disk.string()},
                                                  {"size", gib},
                                                  {"own", true},
                                                  {"removable", true},
                                                  {"kept", nullptr}}})));
    EXPECT_EQ(read_setup(testing::read_file(state->setup_path)).ramdisks, std::vector<std::string>{disk.string()})
        << "the service's own disks are kept in the setup";
    struct stat root {};
    ASSERT_EQ(::stat(disk.c_str(), &root), 0);
    // The mounted disk's root must belong to the service's effective user, so that the service can
    // write into it.
    EXPECT_EQ(root.st_uid, ::geteuid()) << "the disk belongs to the service's user";

    const std::string content(1 << 20, 'q');
    // Writes 1 MiB and reads it back, which proves that the tmpfs holds data.
    std::ofstream(disk / "track.flac", std::ios::binary) << content;
    EXPECT_EQ(testing::read_file(disk / "track.flac"), content);

    // In use: the removal fails with the system's reason and the disk stays.
    int held = ::open((disk / "track.flac").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_EQ(refusal("/api/ramdisk/remove", R"({"path":")" + disk.string() + "\"}"), "");
    job = finished_job();
    ::close(held);
    EXPECT_EQ(job["state"], "fehler");
    EXPECT_EQ(job["message"], "not removed (is it in use?): Device or resource busy");
    // The failed removal left the disk and its content in place.
    EXPECT_EQ(testing::read_file(disk / "track.flac"), content);

    EXPECT_EQ(refusal("/api/ramdisk/remove", R"({"path":")" + disk.string() + "\"}"), "");
    EXPECT_EQ(finished_job(), (Json{{"kind", "entfernen"},
                                    {"state", "fertig"},
                                    {"message", "RAM disk " + disk.string() + " removed, the memory is free again"},
                                    {"path", disk.string()}}));
    EXPECT_EQ(overview()["disks"], Json::array());
    // The removal also deletes the mount point folder and removes the disk from the setup file.
    EXPECT_FALSE(fs::exists(disk)) << "the folder made for the disk goes with it";
    EXPECT_EQ(read_setup(testing::read_file(state->setup_path)).ramdisks, std::vector<std::string>{});
}

// A tmpfs someone else mounted below the base is listed but never unmounted; all disks together
// keep to the memory rule of a single one, and there are four at most.
TEST_F(LinuxRamDisk, OnlyItsOwnDisksGoAndAllTogetherKeepToTheMemoryRule) {
    if (!system->can_create_ram_disks()) GTEST_SKIP() << "this process may not mount (needs root or CAP_SYS_ADMIN)";
    const fs::path foreign = base / "Foreign";
    fs::create_directory(foreign);
    // The device name "someone" and the 2g size make a tmpfs that the service did not create and
    // does not record as its own.
    if (::mount("someone", foreign.c_str(), "tmpfs", 0, "size=2g") != 0)
        GTEST_SKIP() << "mounting is refused here: " << std::error_code(errno, std::system_category()).message();
    std::ofstream(foreign / "theirs.flac") << "not ours";

    EXPECT_EQ(refusal("/api/ramdisk/remove", R"({"path":")" + foreign.string() + "\"}"),
              foreign.string() + " is not a RAM disk the Quillmere can remove");
    EXPECT_EQ(overview()["disks"][0]["removable"], false);
    EXPECT_EQ(testing::read_file(foreign / "theirs.flac"), "not ours");

    // 64 GiB installed: 60 GB for all disks together, 2 of them taken.
    EXPECT_EQ(refusal("/api/ramdisk", R"({"gb":59,"name":"Big"})"),
              "the RAM disks take 2 GB already; 60 GB at most are possible together");
    // 32 GiB free, of which the other disk can still fill 2 GiB.
    EXPECT_EQ(refusal("/api/ramdisk", R"({"gb":31,"name":"Big"})"),
              "only 34.4 GB of memory is free right now, and the existing RAM disks can still fill 2.1 GB of it; "
              "choose less");
    // Each creation must finish before the next one, because only one job runs at a time.
    for (const char* name : {"One", "Two", "Three"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(refusal("/api/ramdisk", std::string(R"({"gb":1,"name":")") + name + "\"}"), "");
        ASSERT_EQ(finished_job()["state"], "fertig");
    }
    // The other disk counts toward the limit: three disks of its own plus that one make four.
    EXPECT_EQ(refusal("/api/ramdisk", R"({"gb":1,"name":"Four"})"), "at most 4 RAM disks; remove one first");
    EXPECT_FALSE(fs::exists(base / "Four"));
    ::umount2(foreign.c_str(), MNT_DETACH);
}
#endif

}  // namespace
}  // namespace quillmere
