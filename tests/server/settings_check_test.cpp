// One check of the sound settings: saving them (POST /api/settings), queueing with them
// (POST /api/queue) and the command line (quillmere-convert) accept and refuse the same settings
// with the same message, so that settings that save always queue. And the table the page reads.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <httplib.h>

#include "common/lang.h"
#include "common/process.h"
#include "engine/settings.h"
#include "io/flac.h"
#include "server/storage/setup.h"
#include "server/state/service_state.h"
#include "support/running_service.h"
#include "support/temp_dir.h"
#include "support/tools.h"

namespace fs = std::filesystem;

namespace quillmere {
namespace {

using testing::TempDir;

// The value as the command line spells it.
template <typename T>
std::string option_value(const T& value) {
    if constexpr (std::is_enum_v<T>)
        return to_text(value);
    else if constexpr (std::is_same_v<T, std::string>)
        return value;
    else
        return fmt::format("{}", value);
}

// The options of quillmere-convert that give `settings`: one per setting that is not its default.
std::vector<std::string> options_for(const Settings& settings) {
    std::vector<std::string> options;
    for_each_setting(settings, [&](const auto& facts, const auto& value) {
        if (value == facts.fallback) return;
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>)
            options.push_back(option_name(facts));
        else
            options.push_back(option_name(facts) + "=" + option_value(value));
    });
    return options;
}

class SettingsCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_display_language(Language::De);
        testing::tool("sox", {"-n", "-r", "44100", "-b", "16", "-c", "2", (album / "01.flac").string(), "synth", "0.2",
                              "sine", "440", "vol", "0.3"});
        state = std::make_shared<ServiceState>(dir / "setup.json", "host", SetupState{}, Settings{}, false);
        quillmere::Setup setup;
        setup.libraries = {(dir / "lib").string()};
        setup.output = (dir / "out").string();
        apply_setup(*state, setup);
        // No worker: queued jobs stay waiting, which is all the queue's side of the check needs.
        service = std::make_unique<testing::RunningService>(state);
        client = std::make_unique<httplib::Client>("127.0.0.1", service->port());
    }

    // "" when the service took the request, else its error text.
    std::string refusal(const std::string& path, const std::string& body) {
        auto res = client->Post(path.c_str(), body, "application/json");
        if (!res) return "no answer to " + path;
        if (res->status == 200) return "";
        return Json::parse(res->body).value("error", "status " + std::to_string(res->status));
    }

    TempDir dir;
    fs::path album = [this] {
        fs::create_directories(dir / "lib/Artist/Album");
        return dir / "lib/Artist/Album";
    }();
    std::shared_ptr<ServiceState> state;
    std::unique_ptr<testing::RunningService> service;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(SettingsCheckTest, SaveQueueAndCommandLineAgree) {
    struct Case {
        const char* name;
        std::function<void(Settings&)> change;
        std::string message;  // empty when the settings are accepted
        std::string cause;    // what the command line prints below its message; empty for none
    };
    const std::string bad_target = "Zielrate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs oder Rate in Hz";
    const auto flac = [](const char* target) {
        return [target](Settings& s) { s.format = Format::Flac, s.target = target; };
    };
    const Case cases[] = {
        {"defaults", [](Settings&) {}, "", ""},
        // 700 000 Hz used to save and then fail every enqueue, naming 384 kHz.
        {"FLAC at 700000 Hz", flac("700000"), "FLAC geht nur bis 655350 Hz; für 700000 Hz WAV wählen", ""},
        {"FLAC at its limit", flac("655350"), "", ""},
        {"FLAC one hertz above", flac("655351"), "FLAC geht nur bis 655350 Hz; für 655351 Hz WAV wählen", ""},
        {"FLAC at 16fs", flac("16fs"), "FLAC geht nur bis 655350 Hz; für 705600 Hz WAV wählen", ""},
        {"FLAC at 8fs in the 48 kHz family", [](Settings& s) { s.format = Format::Flac, s.family = Family::F48k; }, "", ""},
        {"FLAC at 16fs in the 48 kHz family",
         [](Settings& s) { s.format = Format::Flac, s.target = "16fs", s.family = Family::F48k; },
         "FLAC geht nur bis 655350 Hz; für 768000 Hz WAV wählen", ""},
        {"FLAC with 32 bits", [](Settings& s) { s.format = Format::Flac, s.bits = 32; },
         "FLAC wird mit 24 Bit geschrieben; für 32 Bit WAV wählen", ""},
        {"WAV at 32fs with 32 bits", [](Settings& s) { s.format = Format::Wav, s.target = "32fs", s.bits = 32; }, "", ""},
        {"DSF leaves the PCM rate alone", [](Settings& s) { s.target = "32fs"; }, "", ""},
        {"DSD rate 96", [](Settings& s) { s.dsd = 96; }, "DSD-Rate muss 64, 128, 256 oder 512 sein", ""},
        {"modulator order 9", [](Settings& s) { s.dsd_order = 9; }, "Modulator-Ordnung muss zwischen 1 und 8 liegen", ""},
        {"level with a unit", [](Settings& s) { s.gain = "-3 dB"; }, "Pegel: auto, none oder Zahl in dB",
         "invalid float literal"},
        {"target in capitals", [](Settings& s) { s.target = "8FS"; }, bad_target, "invalid digit found in string"},
        {"H∞ above its range", [](Settings& s) { s.dsd_hinf = 2; }, "H∞ des Modulators muss zwischen 1.10 und 1.60 liegen",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        c.change(settings);
        const std::string answer = c.cause.empty() ? c.message : c.message + ": " + c.cause;

        state->set_current_settings(Settings{});
        EXPECT_EQ(refusal("/api/settings", settings_to_json(settings).dump()), answer) << "saving";
        EXPECT_EQ(state->current_settings(), c.message.empty() ? settings : Settings{}) << "what the save left";

        // Queueing reads the current settings, which the save may have refused: set them as they
        // would be left by a hand-edited setup file or an older service.
        state->set_current_settings(settings);
        EXPECT_EQ(refusal("/api/queue", Json{{"paths", {album.string()}}}.dump()), answer) << "queueing";

        std::vector<std::string> args = options_for(settings);
        args.insert(args.end(), {"--dry-run", album.string(), (dir / "cli").string()});
        const ProcessResult cli = run_process(QUILLMERE_CONVERT_BINARY, args);
        if (c.message.empty()) {
            EXPECT_EQ(cli.exit_code, 0) << fmt::format("{}", fmt::join(args, " ")) << "\n" << cli.err;
        } else {
            EXPECT_EQ(cli.exit_code, 1);
            const std::string cause = c.cause.empty() ? "" : "\nCaused by:\n    " + c.cause + "\n";
            EXPECT_EQ(cli.err, "Error: " + c.message + "\n" + cause) << fmt::format("{}", fmt::join(args, " "));
        }
    }
}

// The page reads the table from the service as the engine makes it, language and all.
TEST_F(SettingsCheckTest, TheTableIsServed) {
    for (Language language : {Language::De, Language::En}) {
        set_display_language(language);
        auto res = client->Get("/api/settings/table");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(Json::parse(res->body), settings_table_json());
    }
    const Json rows = settings_table_json()["settings"];
    const auto format = std::find_if(rows.begin(), rows.end(), [](const Json& row) { return row["key"] == "format"; });
    ASSERT_NE(format, rows.end());
    EXPECT_EQ((*format)["values"][0]["max_rate_hz"], kFlacMaxRate);
}

}  // namespace
}  // namespace quillmere
