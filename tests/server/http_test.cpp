/*
 * Runs the real service on a loopback port and checks its JSON API end to end, together with the
 * request-checking helpers: peer address ranges, Origin against Host, Host header parsing and
 * query decoding. The HttpTest fixture gives each test a fresh ServiceState with default settings
 * and German messages, starts the service, and points an httplib client at it. Stdout is captured
 * for the length of each test and then discarded. Answers are expected as compact JSON with sorted
 * keys: 400 with an error field for bad input, an empty 404 for anything not routed, and an empty
 * 403 for cross-site posts.
 */
#include <gtest/gtest.h>

#include <thread>

#include <httplib.h>

#include "common/lang.h"
#include "server/http/access.h"
#include "server/http/answer.h"
#include "server/http/http_service.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"
#include "support/raw_http.h"
#include "support/running_service.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace quillmere {
namespace {

using testing::read_file;
using testing::TempDir;

// The real service on a free loopback port, stopped when the test ends.
class HttpTest : public ::testing::Test {
protected:
    // German is set before the service starts, so error texts match the German strings below. The
    // stdout capture begun here is ended, and its text dropped, in TearDown.
    void SetUp() override {
        set_display_language(Language::De);
        state = std::make_shared<ServiceState>(dir / "quillmere-einrichtung.json", "host", SetupState{}, Settings{},
                                               false);
        service = std::make_unique<testing::RunningService>(state);
        port = service->port();
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        ::testing::internal::CaptureStdout();
    }
    void TearDown() override {
        ::testing::internal::GetCapturedStdout();
        service.reset();
        // Sets German again, so a test that switched the display language does not leave it
        // switched.
        set_display_language(Language::De);
    }

    // Always sends application/json, with any extra headers such as Origin added.
    httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
        return client->Post(path.c_str(), headers, body, "application/json");
    }
    // The Host value this client sends, used to build a matching Origin or a raw request.
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    TempDir dir;
    std::shared_ptr<ServiceState> state;
    std::unique_ptr<testing::RunningService> service;
    std::uint16_t port = 0;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(HttpTest, AnswersAreCompactSortedJsonThatIsNotCached) {
    auto res = client->Get("/api/settings?x=1");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The query string is ignored. Keys are in alphabetical order with no spaces, and these are
    // the Settings defaults.
    EXPECT_EQ(res->body,
              R"({"bits":24,"dither":true,"dsd":128,"dsd_hinf":1.45,"dsd_order":7,"family":"auto","filter":"nyquist",)"
              R"("format":"dsf","gain":"auto","gapless":false,"noise_shaping":true,"target":"8fs"})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");

    res = client->Get("/api/setup");
    ASSERT_TRUE(res);
    // Library, archive and output not yet set show an empty path, disk null and ok false. config
    // is the setup file path.
    EXPECT_EQ(res->body, R"({"archive":{"auto":false,"disk":null,"ok":false,"path":""},"config":")" +
                             (dir / "quillmere-einrichtung.json").string() +
                             R"(","libraries":[],"output":{"disk":null,"ok":false,"path":""},"problem":""})");
}

TEST_F(HttpTest, ErrorsAre400WithTheMessageChain) {
    auto res = post("/api/settings", R"({"dsd":96})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"({"error":"DSD-Rate muss 64, 128, 256 oder 512 sein"})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");

    res = post("/api/settings", R"({"gain":"-3 dB"})");
    // ": " joins the service's own message with the cause beneath it, here the float parser's.
    EXPECT_EQ(res->body, R"({"error":"Pegel: auto, none oder Zahl in dB: invalid float literal"})");

    res = post("/api/setup", R"({"libraries":["/m"],"output":")" + (dir / "missing-file/x").string() + "\"}");
    EXPECT_EQ(res->status, 400);
    // The missing library /m is reported, although the output path does not exist either.
    EXPECT_EQ(res->body, R"({"error":"Musikordner nicht gefunden: /m: No such file or directory"})");

    res = post("/api/language", "{}");
    EXPECT_EQ(res->status, 400);
    EXPECT_NE(res->body.find("missing field `path`"), std::string::npos) << res->body;

    // \xC3 begins a two-byte character that never ends.
    res = post("/api/settings", "{\"target\":\"\xC3\"}");
    EXPECT_EQ(res->body, R"({"error":"stream did not contain valid UTF-8"})");
}

TEST_F(HttpTest, BodiesUpToOneMebibyteAreReadAndLongerOnesRefusedWhole) {
    // Exactly at the limit it is read whole.
    std::string head = R"({"target":"8fs","x":")";
    // head, the filler, and the 2 closing bytes make exactly max_body_bytes. The unknown key x is
    // accepted.
    std::string body = head + std::string(max_body_bytes - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(body.size(), max_body_bytes);
    auto res = post("/api/settings", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);

    // Ending inside a two-byte character: not UTF-8.
    body = head + std::string(max_body_bytes - head.size() - 1, 'a') + "\xC3";
    ASSERT_EQ(body.size(), max_body_bytes);
    res = post("/api/settings", body);
    EXPECT_EQ(res->body, R"({"error":"stream did not contain valid UTF-8"})");

    // One byte more is refused whole, never cut and applied: this text would parse once cut.
    body = R"({"format":"wav"})" + std::string(max_body_bytes - 16, ' ') + "GARBAGE";
    testing::RawConnection raw(port);
    raw.send("POST /api/settings HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n");
    raw.send(body);
    auto answer = raw.read_all();
    EXPECT_EQ(testing::statuses(answer), std::vector<int>{413});
    EXPECT_TRUE(raw.closed());
    // The format is still the default dsf, so nothing of the refused body was applied.
    EXPECT_EQ(state->current_settings().format, Format::Dsf);
}

TEST_F(HttpTest, UnknownPathsWrongMethodsAndHeadAreNotFound) {
    struct Case {
        const char* method;
        const char* path;
    };
    // Paths match exactly, including letter case and the trailing slash. HEAD is not answered like
    // GET, and every answer has an empty body.
    const Case cases[] = {
        {"GET", "/API/SETTINGS"}, {"GET", "/api/settings/"}, {"GET", "/nothing"},    {"GET", "/api/language"},
        {"HEAD", "/api/settings"}, {"PUT", "/api/settings"},  {"DELETE", "/api/setup"}, {"POST", "/api/unknown"},
        {"OPTIONS", "/api/settings"}, {"POST", "/api/quit"},  // quitting is for bundle mode only
        {"GET", "/api/ramdisk/remove"}, {"PUT", "/api/ramdisk"},  {"POST", "/api/ramdisk/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        auto res = client->send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        EXPECT_EQ(res->body, "");
    }
}

TEST_F(HttpTest, LanguageSwitchesMessagesAndIsSaved) {
    // " EN " is trimmed and lowercased to en.
    auto res = post("/api/language", R"({"path":" EN "})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"lang":"en"})");
    res = post("/api/settings", R"({"dsd":96})");
    EXPECT_EQ(res->body, R"({"error":"DSD rate must be 64, 128, 256 or 512"})");
    // The file stores the language while keeping the default settings, since the only settings
    // post was refused.
    auto stored = read_setup(read_file(state->setup_path));
    EXPECT_EQ(stored.sprache, "en");
    EXPECT_EQ(stored.klang, Settings{});
}

TEST_F(HttpTest, CrossSitePostsAreRefused) {
    struct Case {
        const char* origin;
        int status;
    };
    const std::string same = "http://" + host();
    // An origin differing only in port, as well as the literal null, is refused. Only the exact
    // same origin passes.
    const Case cases[] = {
        {"http://evil.example", 403},
        {"null", 403},
        {"http://127.0.0.1:1", 403},
        {same.c_str(), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        auto res = post("/api/settings", R"({"dsd":256})", {{"Origin", c.origin}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(res->body, "");
        }
    }
    // Each case posts dsd 256, so 256 in force shows which post got through.
    EXPECT_EQ(state->current_settings().dsd, 256u) << "only the same-origin post changed the settings";
    auto res = client->Get("/api/settings", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(res->status, 200) << "reading is harmless and not refused";
}

TEST(HttpRules, PeersOutsideTheHomeNetworkAreRefused) {
    struct Case {
        const char* address;
        bool allowed;
    };
    // Allowed are loopback, 10/8, 172.16 to 172.31, 192.168/16, 169.254/16, fc00::/7, fe80:: and
    // IPv4-mapped private addresses. The 100.64 and public addresses, empty text and non-addresses
    // are refused.
    const Case cases[] = {
        {"127.0.0.1", true},       {"127.8.9.10", true},      {"10.1.2.3", true},     {"172.16.0.1", true},
        {"172.31.255.255", true},  {"172.32.0.1", false},     {"172.15.0.1", false},  {"192.168.178.20", true},
        {"192.169.0.1", false},    {"169.254.10.10", true},   {"8.8.8.8", false},     {"100.64.0.1", false},
        {"::1", true},             {"fd12:3456::1", true},    {"fc00::1", true},      {"fe80::1", true},
        {"2001:db8::1", false},    {"::ffff:192.168.1.2", true}, {"::ffff:1.2.3.4", false}, {"", false},
        {"not an address", false},
        // Link-local peers arrive with the zone of the interface they came through.
        {"fe80::1%eth0", true},    {"fe80::1%2", true},       {"2001:db8::1%eth0", false},
        {"%eth0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(peer_allowed(c.address), c.allowed);
    }
}

TEST(HttpRules, OriginMustNameTheHostAskedFor) {
    struct Case {
        const char* origin;
        const char* host;
        bool allowed;
    };
    // No Origin is allowed. Otherwise it must be http with the same host and port as Host, letter
    // case aside, so https or another port is refused.
    const Case cases[] = {
        {"", "anything", true},
        {"http://nas.local:8484", "nas.local:8484", true},
        {"http://NAS.local:8484", "nas.local:8484", true},
        {"http://nas.local:8485", "nas.local:8484", false},
        {"https://evil.example", "nas.local:8484", false},
        {"null", "nas.local:8484", false},
        {"http://192.168.1.5:8484", "192.168.1.5:8484", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " vs " + c.host);
        EXPECT_EQ(origin_allowed(c.origin, c.host), c.allowed);
    }
}

TEST(HttpRules, HostHeadersAreReadAsNames) {
    struct Case {
        const char* header;
        const char* name;
    };
    // The name is lowercased, with spaces, trailing dot and port removed. An IPv6 literal must sit
    // in closed brackets with nothing after them except a port; otherwise the result is empty.
    const Case cases[] = {
        {"NAS.local:8484", "nas.local"}, {"nas.local.", "nas.local"}, {" nas ", "nas"},
        {"[fe80::1]:8484", "fe80::1"},  {"[::1]", "::1"},           {"192.168.1.5:80", "192.168.1.5"},
        {"::1", ""},  // an IPv6 literal needs its brackets
        {"[::1", ""}, {"[::1]x", ""},   {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(host_header_name(c.header), c.name);
    }

    // A configured name matches with or without .local and with a port. localhost and address
    // literals always pass, while a shorter or longer variant of a name does not.
    HostNames names({"Musik-Mac.local", "nas.fritz.box"});
    for (const auto& [host, allowed] :
         {std::pair{"musik-mac", true}, std::pair{"musik-mac.local:8484", true}, std::pair{"localhost", true},
          std::pair{"10.0.0.7:8484", true}, std::pair{"[fd00::7]:8484", true}, std::pair{"nas.fritz.box", true},
          std::pair{"nas", false}, std::pair{"musik-mac.evil.example", false}, std::pair{"localhost.", true},
          std::pair{"evil.localhost", false}}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(names.allows(host), allowed);
    }
}

TEST(HttpRules, QueryParametersAreSplitAndDecoded) {
    // + becomes a space and a key without = is dropped. A later duplicate wins, bad escapes stay
    // as written, and only the first = splits. The invalid byte %FF becomes U+FFFD (EF BF BD)
    // after ä, and keys are decoded too, so %41 becomes A.
    auto q = parse_query("path=%2FMusic%2FA+B&flag&x=1&x=2&bad=%zz%4&e=a=b&utf=%C3%A4%FF&%41=cap");
    EXPECT_EQ(q["path"], "/Music/A B");
    EXPECT_FALSE(q.contains("flag"));
    EXPECT_EQ(q["x"], "2");
    EXPECT_EQ(q["bad"], "%zz%4");
    EXPECT_EQ(q["e"], "a=b");
    EXPECT_EQ(q["utf"], "\xC3\xA4\xEF\xBF\xBD");
    EXPECT_EQ(q["A"], "cap");
    EXPECT_TRUE(parse_query("").empty());
}

}  // namespace
}  // namespace quillmere
