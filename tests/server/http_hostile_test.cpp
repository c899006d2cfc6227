// The service under slow, malformed and hostile clients: every case here once took the service
// down, leaked memory, or served a request that should have been refused.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <httplib.h>

#include "common/lang.h"
#include "common/platform/platform.h"
#include "common/process.h"
#include "server/http/access.h"
#include "server/http/http_service.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"
#include "support/eventually.h"
#include "support/raw_http.h"
#include "support/running_service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quillmere {
namespace {

using testing::RawConnection;
using testing::statuses;
using testing::TempDir;

// A request that changes the settings; hidden inside refused requests, it must never be served.
const std::string change_settings = "POST /api/settings HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n"
                                    R"({"dsd":64})";

// Fixture that starts nothing in SetUp: a test first fills in its own HttpOptions and then calls
// start. Until then state, service and port are empty, and exchange and get depend on port being
// set. Each test gets a fresh temporary folder for the setup file.
class HostileTest : public ::testing::Test {
protected:
    // Builds a ServiceState with default Settings and German messages, starts the service with the
    // given options, and records the port it listens on. settings_unchanged compares against these
    // same defaults.
    void start(HttpOptions options = {}) {
        set_display_language(Language::De);
        state = std::make_shared<ServiceState>(dir / "quillmere-einrichtung.json", "host", SetupState{}, Settings{},
                                               false);
        service = std::make_unique<testing::RunningService>(state, std::move(options));
        port = service->port();
    }
    // Stops the service in TearDown, so it has ended before gtest destroys the fixture with its
    // state and temporary folder.
    void TearDown() override {
        service.reset();
    }

    // Sends `request` on a fresh connection and returns all that comes back until the service
    // closes it.
    std::string exchange(const std::string& request, const char* source = "127.0.0.1") {
        // The source address lets a test speak as a peer of its own choosing. Tests below use
        // different 127.x addresses to count as separate peers for the per-peer limits and
        // peer_allowed.
        RawConnection c(port, source);
        c.send(request);
        return c.read_all();
    }
    // Connection: close makes the service end the connection after its single answer, so
    // exchange's read until close returns promptly instead of waiting on a kept-alive connection.
    std::string get(const std::string& path, const std::string& host = "localhost") {
        return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    }
    // True only while no request in the test has been applied, since start set the defaults.
    bool settings_unchanged() const { return state->current_settings() == Settings{}; }

    TempDir dir;
    std::shared_ptr<ServiceState> state;
    std::unique_ptr<testing::RunningService> service;
    std::uint16_t port = 0;
};

TEST_F(HostileTest, OnlyNamesOfThisComputerAreAnswered) {
    HttpOptions options;
    // The alias is accepted in any letter case, with a trailing dot or with .local appended. The
    // cases below also show that a name merely beginning with a known one is refused.
    options.host_aliases = {"nas.fritz.box"};
    start(options);
    const std::string p = ":" + std::to_string(port);
    struct Case {
        std::string host;
        int status;
    };
    // Known names and address literals get 200, with or without a port. Unknown names, names that
    // only start like localhost or an address, and an empty Host get 403.
    const Case cases[] = {
        {"localhost" + p, 200},
        {"LocalHost.", 200},
        {"127.0.0.1" + p, 200},
        {"[::1]" + p, 200},
        {"192.168.178.20", 200},  // any address literal: no name, nothing to rebind
        {"nas.fritz.box" + p, 200},
        {"NAS.fritz.box.", 200},
        {"nas.fritz.box.local", 200},
        {"evil.example" + p, 403},
        {"localhost.evil.example", 403},
        {"127.0.0.1.nip.io", 403},
        {"", 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("Host: " + c.host);
        auto answer = exchange(get("/api/setup", c.host));
        EXPECT_EQ(testing::status_of(answer), c.status);
        // A refusal body is a single line ending in its one newline. When a name was sent, the
        // answer must mention the --host-alias option.
        if (c.status == 403) {
            EXPECT_EQ(testing::body_of(answer).find('\n'), testing::body_of(answer).size() - 1) << "one line";
            if (!c.host.empty()) {
                EXPECT_NE(answer.find("--host-alias"), std::string::npos) << answer;
            }
        }
    }
    // The computer's own name, with and without ".local".
    auto own = platform::system_platform().network_names();
    // The platform's own names must be accepted without any alias. The test needs at least one of
    // them.
    ASSERT_FALSE(own.empty());
    for (const auto& host : {own.front(), own.front() + ".local"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(testing::status_of(exchange(get("/api/settings", host))), 200);
    }
    // HTTP/1.1 without a Host header is malformed.
    EXPECT_EQ(statuses(exchange("GET /api/settings HTTP/1.1\r\n\r\n")), std::vector<int>{400});
}

TEST_F(HostileTest, ARebindingPageCanNeitherReadNorWrite) {
    start();
    // What a page at evil.example sends once its name points at this computer.
    const std::string body = R"({"format":"flac"})";
    // Origin and Host name the same evil.example, so an Origin-against-Host comparison alone would
    // let this through. Only the check of Host against the computer's names can refuse it.
    auto answer = exchange("POST /api/settings HTTP/1.1\r\nHost: evil.example:8484\r\nOrigin: http://evil.example:8484\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(statuses(answer), std::vector<int>{403});
    EXPECT_TRUE(settings_unchanged());
    EXPECT_EQ(statuses(exchange(get("/api/setup", "evil.example:8484"))), std::vector<int>{403});
    // A served settings POST would have saved the setup file, so its absence shows nothing was
    // written.
    EXPECT_FALSE(fs::exists(state->setup_path));
}

TEST_F(HostileTest, NothingAfterARefusalIsServed) {
    start();
    // Each request below carries, from byte 4096 of its body on, a complete request without
    // Origin. Whatever the service answers, the hidden request must never run.
    const std::string hidden = std::string(4096, ' ') + change_settings;
    auto with_body = [&](const std::string& head) {
        return head + "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden;
    };
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // PUT, DELETE, OPTIONS and an unknown GET path get 404. The last two cases are framing errors
    // that get 400: Content-Length together with chunked, and a chunk size that is not
    // hexadecimal. In both, change_settings follows directly after the bad framing.
    const Case cases[] = {
        {"foreign origin", with_body("POST /api/settings HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n"),
         403},
        {"unknown host", with_body("POST /api/settings HTTP/1.1\r\nHost: evil.example\r\n"), 403},
        {"PUT", with_body("PUT /api/settings HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"), 404},
        {"DELETE", with_body("DELETE /api/setup HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"), 404},
        {"OPTIONS", with_body("OPTIONS /api/settings HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"), 404},
        {"GET with a body", with_body("GET /nothing HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"), 404},
        {"length and chunked at once",
         "POST /api/language HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
         "0\r\n\r\n" + change_settings,
         400},
        {"bad chunk size", "POST /api/language HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "zz\r\n" + change_settings,
         400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = exchange(c.request);
        // A single status means the hidden request got no answer of its own. settings_unchanged
        // shows it was not applied either.
        EXPECT_EQ(statuses(answer), std::vector<int>{c.status}) << answer;
        EXPECT_TRUE(settings_unchanged());
    }
}

TEST_F(HostileTest, PipelinedRequestsAreAllAnsweredInOrder) {
    start();
    RawConnection c(port);
    // Four requests go out in one send: a GET, change_settings framed by Content-Length 10 to
    // exactly its JSON, a GET to an unknown path, and a last GET. Only the last GET asks for the
    // connection to be closed.
    c.send("GET /api/settings HTTP/1.1\r\nHost: localhost\r\n\r\n" + change_settings +
           "GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n" + get("/api/settings"));
    auto answers = c.read_all(5s);
    // Answers come back in sending order, and the 404 in the middle does not end the connection.
    EXPECT_EQ(statuses(answers), (std::vector<int>{200, 200, 404, 200}));
    EXPECT_TRUE(c.closed()) << "closed after the last one asked for it, not after a stall";
    // dsd 64 proves the properly framed pipelined POST was applied.
    EXPECT_EQ(state->current_settings().dsd, 64u);
}

TEST_F(HostileTest, IncompleteBodiesAreNeverApplied) {
    HttpOptions options;
    options.limits.request_deadline = 500ms;
    start(options);
    // Content-Length 100 promises more than the 17 bytes of JSON sent after the head, so both
    // bodies below stay incomplete.
    const std::string head = "POST /api/settings HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n";

    // With a 500 ms deadline, 3 s leaves ample margin for the close.
    RawConnection waiting(port);  // stops sending: the deadline ends it
    waiting.send(head + R"({"format":"flac"})");
    EXPECT_TRUE(waiting.closed_within(3s));

    RawConnection half_closed(port);  // ends its side early
    half_closed.send(head + R"({"format":"flac"})");
    // Shutting down the sending side gives the service end of stream after 17 of 100 bytes. It
    // must answer 400 and close, rather than apply what arrived.
    half_closed.shutdown_sending();
    auto answer = half_closed.read_all(3s);
    EXPECT_EQ(statuses(answer), std::vector<int>{400});
    EXPECT_TRUE(half_closed.closed());
    EXPECT_TRUE(settings_unchanged());
}

TEST_F(HostileTest, SlowClientsHoldNoThreadAndEndAtTheDeadline) {
    HttpOptions options;
    options.limits.request_deadline = 1500ms;
    // Every peer is allowed except 127.0.2.x. rfind at position 0 is a prefix test.
    options.peer_allowed = [](std::string_view address) { return address.rfind("127.0.2.", 0) != 0; };
    start(options);

    // 200 clients, twelve per address, each trickling a request header one byte at a time.
    std::vector<RawConnection> slow;
    for (int i = 0; i < 200; ++i) {
        std::string source = "127.0.1." + std::to_string(1 + i / 12);
        slow.emplace_back(port, source.c_str());
    }
    // Refused peers are closed on connecting, before they send anything.
    std::vector<RawConnection> refused;
    for (int i = 0; i < 16; ++i) refused.emplace_back(port, "127.0.2.1");

    std::atomic<bool> trickling{true};
    // Sends one byte to each slow connection every 50 ms. The request is 66 bytes, so completing
    // it would take at least 3.3 s, well past the 1.5 s deadline.
    std::thread trickle([&] {
        const std::string request = get("/api/settings");
        // The trickling flag lets the thread stop early once the test has counted the closed
        // connections.
        for (std::size_t at = 0; trickling && at < request.size(); ++at) {
            for (auto& c : slow) c.send(request.substr(at, 1));
            std::this_thread::sleep_for(50ms);
        }
    });
    // Checked while the trickle runs: refused peers are closed within a second, whatever the slow
    // ones are doing.
    for (auto& c : refused) EXPECT_TRUE(c.closed_within(1s));

    // Meanwhile another peer is answered at once, again and again.
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 20; ++i) {
        auto begin = std::chrono::steady_clock::now();
        auto answer = exchange(get("/api/settings"), "127.0.0.1");
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        slowest = std::max(slowest, took);
        ASSERT_EQ(testing::status_of(answer), 200);
    }
    // All 20 answers must come within the 100 ms bound passed through testing::stretched, while
    // 200 connections stay open and trickling.
    EXPECT_LT(slowest, testing::stretched(100ms));

    // The deadline holds for the whole request, not for each read.
    std::size_t ended = 0;
    // A deadline reset on every read would never fire here, since a byte arrives every 50 ms. All
    // 200 connections closing within 3 s shows the deadline counts from the start of the request.
    for (auto& c : slow) ended += c.closed_within(3s) ? 1 : 0;
    // The trickle stops only after counting, so bytes kept arriving while the deadlines ran out.
    trickling = false;
    trickle.join();
    EXPECT_EQ(ended, slow.size());
}

TEST_F(HostileTest, OneAddressCannotTakeEveryConnection) {
    HttpOptions options;
    options.limits.connections_per_peer = 4;
    // With 4 places per peer and 8 in all, the four flood connections plus the four spread ones
    // below fill every place.
    options.limits.connections = 8;
    start(options);
    std::vector<RawConnection> flood;
    for (int i = 0; i < 4; ++i) flood.emplace_back(port, "127.0.3.1");
    for (auto& c : flood) EXPECT_FALSE(c.closed_within(100ms)) << "up to the bound, connections are kept";
    RawConnection one_more(port, "127.0.3.1");
    // A fifth connection from the same address is closed even though overall places remain.
    EXPECT_TRUE(one_more.closed_within(1s));
    // Because of Connection: close, this exchange holds its place only while being answered, so
    // the spread connections can then take the remaining four.
    EXPECT_EQ(testing::status_of(exchange(get("/api/settings"), "127.0.3.2")), 200) << "another address is served";

    // The bound on all connections holds against many addresses too.
    std::vector<RawConnection> spread;
    for (int i = 0; i < 4; ++i) spread.emplace_back(port, ("127.0.4." + std::to_string(i + 1)).c_str());
    for (auto& c : spread) EXPECT_FALSE(c.closed_within(100ms));
    RawConnection beyond(port, "127.0.5.1");
    EXPECT_TRUE(beyond.closed_within(1s));
    // Closing the flood connections frees four places. The service may notice the closes only
    // later, which is why the check below retries with eventually.
    flood.clear();
    // Closed connections free their places.
    std::string answer;
    EXPECT_TRUE(testing::eventually("the flooding address to be served again", [&] {
        answer = exchange(get("/api/settings"), "127.0.3.1");
        return testing::status_of(answer) == 200;
    })) << answer;
}

TEST_F(HostileTest, OversizedRequestsAreRefusedAndMemoryStaysBounded) {
    start();
    // Peak memory is a high-water mark, so only its growth from here is judged at the end.
    const std::size_t before = testing::peak_memory_bytes();
    const std::string mebibyte(1 << 20, 'a');
    // Sends `head`, then `filler` until `total` bytes or until the service closes; returns what
    // came back.
    auto flood = [&](const std::string& head, const std::string& filler, std::size_t total,
                     const char* source = "127.0.0.1") {
        RawConnection c(port, source);
        bool open = c.send(head);
        // flood stops once a send fails after the service has closed, so a refused flood does not
        // push all of total.
        for (std::size_t sent = 0; open && sent < total; sent += filler.size()) open = c.send(filler);
        return c.read_all(5s);
    };
    // The chunk size field is hexadecimal, and 100000 in hex is 1048576 bytes.
    const std::string chunk = "100000\r\n" + mebibyte + "\r\n";  // one chunk of 1 MiB
    std::string many_headers = "GET /api/settings HTTP/1.1\r\nHost: localhost\r\n";
    for (int i = 0; i < 100; ++i) many_headers += "X-" + std::to_string(i) + ": 1\r\n";
    std::string fields_1000;
    for (int i = 0; i < 1000; ++i) fields_1000 += "X:1\r\n";
    const std::string gzip = run_process("/bin/sh", {"-c", "head -c 67108864 /dev/zero | gzip -c"}).out;
    // Small as sent, the body stays under the size limit. So the 400 can only come from not
    // inflating it, not from the body limit.
    ASSERT_LT(gzip.size(), max_body_bytes) << "64 MiB once inflated, small as sent";

    struct Case {
        const char* name;
        std::function<std::string()> send;
        int status;
    };
    // Header floods get 431 and body floods get 413. many_headers carries Host plus 100 X- fields,
    // which is 101. In the 100 000 case each 5-byte "X:1" line is one field: 500 000 bytes in
    // fillers of 1000 fields make 100 sends and 100 000 fields.
    const Case cases[] = {
        {"100 MB request line", [&] { return flood("GET /", mebibyte, 100 << 20); }, 431},
        {"64 MiB header line", [&] { return flood("GET / HTTP/1.1\r\nHost: localhost\r\nX: ", mebibyte, 64 << 20); },
         431},
        {"101 header fields", [&] { return flood(many_headers + "\r\n", "", 0); }, 431},
        {"100 000 header fields", [&] { return flood(many_headers, fields_1000, 500'000); }, 431},
        {"stated body over 1 MiB",
         [&] { return flood("POST /api/settings HTTP/1.1\r\nHost: localhost\r\nContent-Length: 200000000\r\n\r\n", mebibyte, 200 << 20); },
         413},
        {"chunked body over 1 MiB",
         [&] { return flood("POST /api/settings HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, 200 << 20); },
         413},
        {"compressed body, not inflated",
         [&] {
             // The whole request goes as head, with an empty filler and total 0, so flood sends it
             // once and then only reads.
             return flood("POST /api/settings HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Encoding: "
                          "gzip\r\nContent-Length: " + std::to_string(gzip.size()) + "\r\n\r\n" + gzip, "", 0);
         },
         400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = c.send();
        EXPECT_EQ(statuses(answer), std::vector<int>{c.status}) << answer.substr(0, 300);
    }
    // Exactly 100 header fields are fine (Host among them counts).
    std::string hundred = "GET /api/settings HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    // Host and Connection plus 98 X- fields make exactly 100.
    for (int i = 0; i < 98; ++i) hundred += "X-" + std::to_string(i) + ": 1\r\n";
    EXPECT_EQ(statuses(exchange(hundred + "\r\n")), std::vector<int>{200});

    // Sixteen at once, each from an address of its own: megabyte bodies of "[" (each bracket
    // costs the JSON reader memory) and 64 MiB header lines.
    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&, i] {
            const std::string source = "127.0.6." + std::to_string(i + 1);
            std::string answer;
            // Even-numbered threads send a 1 MiB body of brackets, within the size limit, so it
            // reaches the JSON reader and must be refused there. Odd-numbered threads send the 64
            // MiB header line.
            if (i % 2 == 0) {
                answer = exchange("POST /api/settings HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                  "Content-Length: 1048576\r\n\r\n" + std::string(1 << 20, '['),
                                  source.c_str());
            } else {
                answer = flood("GET / HTTP/1.1\r\nHost: localhost\r\nX: ", mebibyte, 64 << 20, source.c_str());
            }
            int status = testing::status_of(answer);
            // Either refusal counts, and all 16 clients must be refused.
            if (status == 400 || status == 431) ++refused;
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused, 16);
    EXPECT_TRUE(settings_unchanged());

    // The test's own buffers are a few MiB; the service may add little to them.
    const std::size_t grown = testing::peak_memory_bytes() - before;
    // 96 MiB allows for the test's own buffers. It is far less than sixteen clients would need if
    // the service kept their 1 MiB bodies' parse state or 64 MiB header lines whole.
    EXPECT_LT(grown, 96u << 20) << "peak memory grew by " << (grown >> 20) << " MiB";
}

TEST_F(HostileTest, RangesAndMultipartAreNotSpecial) {
    start();
    const std::string whole = testing::body_of(exchange(get("/api/settings")));
    // One range and then 1000 more overlapping ones. Range is ignored, so every answer is a plain
    // 200 with the whole body.
    std::string ranges = "bytes=0-1";
    for (int i = 0; i < 1000; ++i) ranges += ",0-" + std::to_string(i);
    for (const auto& range : {std::string("bytes=0-5"), ranges}) {
        auto answer = exchange("GET /api/settings HTTP/1.1\r\nHost: localhost\r\nRange: " + range +
                               "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(testing::status_of(answer), 200);
        EXPECT_EQ(testing::body_of(answer), whole);
    }
    const std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n";
    auto answer = exchange("POST /api/settings HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                           std::to_string(multipart.size()) + "\r\n\r\n" + multipart);
    // The multipart body is not treated as form fields. It is read like any other body, fails as
    // settings input, and the answer carries an error field.
    EXPECT_EQ(testing::status_of(answer), 400);
    EXPECT_NE(testing::body_of(answer).find("\"error\""), std::string::npos) << answer;
}

TEST_F(HostileTest, ConcurrentSavesKeepTheFileWholeAndValid) {
    start();
    // Eight clients, each posting its own settings 200 times, while the file is read throughout.
    constexpr int writers = 8;
    constexpr int saves = 200;
    std::set<std::string> posted_gains;
    // The writers post gains -1 to -8. Before the first save the file does not exist, so every
    // file read must hold one of these values.
    for (int w = 0; w < writers; ++w) posted_gains.insert("-" + std::to_string(w + 1));

    std::atomic<bool> writing{true};
    std::atomic<int> torn{0}, reads{0}, failures{0};
    std::thread reader([&] {
        while (writing) {
            std::ifstream in(state->setup_path, std::ios::binary);
            if (!in) continue;  // before the first save
            std::string text(std::istreambuf_iterator<char>(in), {});
            ++reads;
            try {
                auto setup = read_setup(text);
                // A file without settings or with a gain no writer posted counts as torn, and so
                // does text that fails to parse below.
                if (!setup.klang || !posted_gains.contains(setup.klang->gain)) ++torn;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what() << ": " << text;
                ++torn;
            }
        }
    });
    std::vector<std::thread> clients;
    for (int w = 0; w < writers; ++w) {
        clients.emplace_back([&, w] {
            httplib::Client client("127.0.0.1", port);
            const std::string body = R"({"gain":"-)" + std::to_string(w + 1) + R"("})";
            for (int i = 0; i < saves; ++i) {
                auto res = client.Post("/api/settings", body, "application/json");
                // Both a failed connection and any status other than 200 count as a failure.
                if (!res || res->status != 200) ++failures;
            }
        });
    }
    for (auto& t : clients) t.join();
    writing = false;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 0);
    auto stored = read_setup(testing::read_file(state->setup_path));
    EXPECT_EQ(stored.klang, state->current_settings()) << "the file holds what is in force";
    // The setup file is the only file the test puts in this folder, so any entry without the .json
    // extension came from saving.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().extension(), ".json") << "left behind: " << entry.path();
}

}  // namespace
}  // namespace quillmere
