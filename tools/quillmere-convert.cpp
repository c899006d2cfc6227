// quillmere-convert: files and folders through the same planning and pipeline the service runs,
// for scripts, batches and benchmarks. Log lines go to standard output as they arise; on a terminal, the stage with
// its percentage and remaining time is kept up to date on standard error. Exit status: 0 done,
// 1 failed ("Error: …" with its causes on standard error), 130 cancelled by Ctrl-C.
#include <CLI/CLI.hpp>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/lang.h"
#include "common/text.h"
#include "engine/pipeline.h"
#include "engine/plan.h"
#include "engine/settings.h"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

constexpr int exit_failed = 1;
constexpr int exit_cancelled = 130;  // 128 + SIGINT, as shells report an interrupted command
constexpr std::chrono::milliseconds status_interval{500};
// The pace of the first moments of a stage says little; the remaining time waits for this much.
constexpr double min_seconds_for_estimate = 2.0;

std::atomic<std::uint8_t>* cancel_flag = nullptr;
// Stays set after a Ctrl-C: every conversion clears the cancel switch when it starts, so the
// switch alone would not stop the files still to come.
std::atomic<bool> interrupted{false};

extern "C" void request_cancel(int) {
    interrupted.store(true, std::memory_order_relaxed);
    if (cancel_flag) cancel_flag->store(1, std::memory_order_relaxed);
}

// The first Ctrl-C asks the conversion to stop at its next checkpoint; a second one ends the
// program at once (SA_RESETHAND puts the default action back).
void catch_interrupts(Progress& progress) {
    cancel_flag = &progress.cancel;
    struct sigaction action {};
    action.sa_handler = request_cancel;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Log lines on standard output and, on a terminal, one status line on standard error that the
// log lines push aside.
class Console {
public:
    explicit Console(const Progress& progress) : progress_(progress), live_(isatty(STDERR_FILENO) != 0) {
        if (live_) thread_ = std::thread([this] { run(); });
    }
    ~Console() { stop(); }

    void line(const std::string& text) {
        std::lock_guard guard(lock_);
        clear_status();
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void stop() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
            clear_status();
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void clear_status() {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }

    void run() {
        std::string stage;
        std::uint64_t total = 0;
        auto stage_began = std::chrono::steady_clock::now();
        std::unique_lock guard(lock_);
        while (!wake_.wait_for(guard, status_interval, [this] { return stopping_; })) {
            const std::string now_stage = progress_.stage();
            const std::uint64_t now_total = progress_.total.load(std::memory_order_relaxed);
            if (now_stage != stage || now_total != total) {
                stage = now_stage;
                total = now_total;
                stage_began = std::chrono::steady_clock::now();
            }
            const std::chrono::duration<double> in_stage = std::chrono::steady_clock::now() - stage_began;
            const double seconds = in_stage.count() > min_seconds_for_estimate ? in_stage.count() : 0.0;
            const std::string text =
                progress_line(stage, progress_.done.load(std::memory_order_relaxed), total, seconds);
            std::fprintf(stderr, "\r\033[K%s", text.c_str());
            std::fflush(stderr);
            shown_ = true;
        }
    }

    const Progress& progress_;
    const bool live_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool shown_ = false;
    std::thread thread_;
};

// An enumeration option taking the same lower-case spellings as the settings' JSON form.
template <typename E>
void add_choice(CLI::App& app, const std::string& name, E& value, std::initializer_list<E> values,
                const std::string& help) {
    std::map<std::string, E> by_name;
    std::vector<std::string> names;
    for (E v : values) {
        by_name.emplace(to_text(v), v);
        names.emplace_back(to_text(v));
    }
    app.add_option_function<std::string>(
           name, [&value, by_name](const std::string& text) { value = by_name.at(text); }, help)
        ->check(CLI::IsMember(names))
        ->default_str(to_text(value));
}

void add_settings_options(CLI::App& app, Settings& s) {
    add_choice(app, "--format", s.format, {Format::Flac, Format::Wav, Format::Dsf}, "output format");
    app.add_option("--target", s.target, "PCM target rate: 2fs, 4fs, 8fs/dxd, 16fs, 32fs or hertz")->capture_default_str();
    add_choice(app, "--family", s.family, {Family::Auto, Family::F44k1, Family::F48k}, "rate family");
    app.add_option("--dsd", s.dsd, "DSD rate as a multiple of the base rate: 64, 128, 256 or 512")->capture_default_str();
    add_choice(app, "--filter", s.filter, {Filter::Nyquist, Filter::Steep, Filter::Gentle, Filter::Brickwall},
               "reconstruction filter");
    app.add_option("--gain", s.gain, "level: auto, none or a number of dB")->capture_default_str();
    app.add_flag_callback("--no-dither", [&s] { s.dither = false; }, "no TPDF dither when quantising to PCM");
    app.add_flag_callback("--no-noise-shaping", [&s] { s.noise_shaping = false; },
                          "no noise shaping of PCM at 8fs and above");
    app.add_option("--bits", s.bits, "PCM word length: 24 or 32")->capture_default_str();
    app.add_option("--dsd-order", s.dsd_order, "order of the DSD modulator: 1 to 8")->capture_default_str();
    app.add_option("--dsd-hinf", s.dsd_hinf, "largest noise gain of the DSD modulator")->capture_default_str();
    app.add_flag("--gapless", s.gapless, "treat the folder as one gapless album");
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// A ".part" file is written beside the output and renamed over it; neither may be the source,
// which would be overwritten and then lost.
void refuse_overwriting_source(const fs::path& input, const fs::path& output) {
    for (const fs::path& written : {output, part_path(output)}) {
        std::error_code ec;
        if (fs::equivalent(input, written, ec))
            throw Error(tr("Quelle und Ziel sind dieselbe Datei: {}", "source and target are the same file: {}",
                           path_text(written)));
    }
}

int convert(const fs::path& input, const fs::path& output, const Settings& settings) {
    try {
        refuse_overwriting_source(input, output);
    } catch (const std::exception& e) {
        std::cerr << error_report(e);
        return exit_failed;
    }
    // One record for the whole run, so the interrupt handler never points at one that is gone.
    static Progress progress;
    catch_interrupts(progress);
    Console console(progress);
    try {
        const Outcome outcome =
            process_file(input, output, settings, progress, [&](std::string text) { console.line(text); });
        console.line(tr("Fertig: {} Hz, {:.1f} s Musik in {:.1f} s ({:.1f}× Echtzeit), Verstärkung {:+.2f} dB",
                        "Done: {} Hz, {:.1f} s of music in {:.1f} s ({:.1f}× real time), gain {:+.2f} dB",
                        outcome.rate, outcome.seconds, outcome.elapsed,
                        outcome.elapsed > 0.0 ? outcome.seconds / outcome.elapsed : 0.0, outcome.gain_db));
        return 0;
    } catch (const Cancelled& e) {
        console.stop();
        remove_quietly(part_path(output));
        std::cerr << e.what() << '\n';
        return exit_cancelled;
    } catch (const std::exception& e) {
        console.stop();
        // A half-written file is of no use to anyone; the final name was never touched.
        remove_quietly(part_path(output));
        std::cerr << error_report(e);
        return exit_failed;
    }
}

// A side file (picture, booklet) goes beside its album's converted files, as the service copies
// it: only when nothing is there yet, and a copy that fails is passed over, since the music
// matters more than its pictures. It is copied under a temporary name and renamed, so an
// interrupted copy never looks complete.
void copy_side_file(const Job& job) {
    std::error_code ec;
    if (fs::symlink_status(job.output, ec).type() != fs::file_type::not_found) return;
    fs::create_directories(job.output.parent_path(), ec);
    const fs::path temp = job.output.parent_path() / ("." + job.output.filename().string() + ".kopie");
    fs::copy_file(job.input, temp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temp, job.output, ec);
    if (ec) remove_quietly(temp);
}

// Several inputs, or a folder: planned exactly as the service plans them, the side files copied
// first, then every job converted in this one process, so a gapless album hands the modulator on
// from track to track. An output that exists already is left alone; a failed file does not stop
// the rest.
int convert_all(const std::vector<std::string>& inputs, const fs::path& output_folder, const Settings& settings) {
    Plan plan;
    try {
        plan = plan_jobs(inputs, output_folder, settings);
    } catch (const std::exception& e) {
        std::cerr << error_report(e);
        return exit_failed;
    }
    for (const Job& side : plan.side_files) copy_side_file(side);
    std::size_t converted = 0, present = 0, failed = 0;
    for (const Job& job : plan.conversions) {
        if (interrupted.load(std::memory_order_relaxed)) {
            std::cerr << Cancelled().what() << '\n';
            return exit_cancelled;
        }
        std::cout << fmt::format("▶ {}", path_text(job.input)) << std::endl;
        std::error_code ec;
        if (fs::exists(job.output, ec)) {
            std::cout << tr("  existiert schon: {}", "  already exists: {}", path_text(job.output)) << std::endl;
            ++present;
            continue;
        }
        const int status = convert(job.input, job.output, settings);
        if (status == exit_cancelled) return exit_cancelled;
        ++(status == 0 ? converted : failed);
    }
    std::cout << tr("Insgesamt: {} umgewandelt, {} schon vorhanden, {} fehlgeschlagen",
                    "In total: {} converted, {} already there, {} failed", converted, present, failed)
              << std::endl;
    return failed == 0 ? 0 : exit_failed;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Converts music files to a higher sample rate: FLAC or WAV PCM, or DSD in DSF. With one source "
                 "file, OUTPUT is the file to write; with a folder or several sources, OUTPUT is the folder the "
                 "albums are written to, in the same layout the service uses."};
    // The last positional is OUTPUT however many sources come before it.
    app.positionals_at_end();
    Settings settings;
    std::vector<std::string> inputs;
    std::string output, language = "de";
    app.add_option("INPUT", inputs, "source files (FLAC, WAV, AIFF or M4A) or folders")->required();
    app.add_option("OUTPUT", output, "file to write, or the output folder; created when missing")->required();
    add_settings_options(app, settings);
    app.add_option("--lang", language, "language of the messages: de or en")
        ->check(CLI::IsMember({"de", "en"}))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    set_display_language(language == "en" ? Language::En : Language::De);
    std::error_code ec;
    if (inputs.size() == 1 && !fs::is_directory(inputs.front(), ec)) return convert(inputs.front(), output, settings);
    return convert_all(inputs, output, settings);
}
