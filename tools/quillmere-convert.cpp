// quillmere-convert: files and folders through the same planning and pipeline the service runs,
// for scripts, batches and benchmarks. Log lines go to standard output as they arise; on a
// terminal, the stage with its percentage and remaining time (and, for several files, the track
// and the time left for the run) is kept up to date on standard error. Exit status: 0 done,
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
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/joining_thread.h"
#include "common/stop.h"
#include "common/error.h"
#include "common/files.h"
#include "common/lang.h"
#include "common/text.h"
#include "common/version.h"
#include "engine/pipeline.h"
#include "engine/plan.h"
#include "engine/settings.h"
#include "engine/spill.h"
#include "io/read.h"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

constexpr int exit_failed = 1;
constexpr int exit_cancelled = 130;  // 128 + SIGINT, as shells report an interrupted command
constexpr std::chrono::milliseconds status_interval{500};
// The pace of the first moments of a stage says little; the remaining time waits for this much.
constexpr double min_seconds_for_estimate = 2.0;

// How often the interrupt watcher looks whether the run has ended without an interrupt.
constexpr std::chrono::milliseconds watch_interval{100};

// Ctrl-C and SIGTERM are taken by a thread of their own, never by a signal handler, so the run's
// stop token can be asked to stop the ordinary way. The signals are blocked in every thread the
// program starts (they inherit the mask), and the watcher waits for them. The first one stops the
// conversion at its next checkpoint and the run after it; a second one ends the program at once,
// as the signal's default action does.
class InterruptWatcher {
public:
    InterruptWatcher() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        try {
            thread_.start([this](const StopToken& done) { watch(done); });
        } catch (const std::system_error&) {
            // No thread to spare: the signals keep their default action and end the program.
            pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
        }
    }

    // Stopped by the first interrupt.
    StopToken token() const { return run_.get_token(); }

private:
    void watch(const StopToken& done) {
        const timespec interval{0, std::chrono::nanoseconds(watch_interval).count()};
        while (!done.stop_requested()) {
            const int signal = sigtimedwait(&signals_, nullptr, &interval);
            if (signal <= 0) continue;
            if (!run_.stop_requested()) {
                run_.request_stop();
                continue;
            }
            ::signal(signal, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signal);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(signal);
        }
    }

    StopSource run_;
    sigset_t signals_{};
    JoiningThread thread_;  // last: stopped and joined before the rest goes
};

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    const std::chrono::duration<double> d = to - from;
    return d.count();
}

// Where a run of several files stands, for the terminal line: which track, and the music done
// and still to do with the time the finished tracks took.
struct RunState {
    std::size_t track = 0;  // counted from 1; 0 while no run of several files is going
    std::size_t tracks = 0;
    double music_done = 0.0;
    double seconds_spent = 0.0;
    double music_left = 0.0;  // the current track's included
    std::chrono::steady_clock::time_point track_began;
};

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

    // A report for standard error, whole and not mixed with the status line.
    void error(const std::string& text) {
        std::lock_guard guard(lock_);
        clear_status();
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

    void set_run(const RunState& run) {
        std::lock_guard guard(lock_);
        run_ = run;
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

    std::string run_text(std::chrono::steady_clock::time_point now) const {
        if (run_.track == 0) return {};
        const std::optional<double> left = run_seconds_left(run_.music_done, run_.seconds_spent, run_.music_left,
                                                            seconds_between(run_.track_began, now));
        return run_progress_text(run_.track, run_.tracks, left) + " · ";
    }

    void run() {
        std::string stage;
        std::uint64_t total = 0;
        auto stage_began = std::chrono::steady_clock::now();
        std::unique_lock guard(lock_);
        while (!wake_.wait_for(guard, status_interval, [this] { return stopping_; })) {
            const auto now = std::chrono::steady_clock::now();
            const std::string now_stage = progress_.stage();
            const std::uint64_t now_total = progress_.total.load(std::memory_order_relaxed);
            if (now_stage != stage || now_total != total) {
                stage = now_stage;
                total = now_total;
                stage_began = now;
            }
            const double in_stage = seconds_between(stage_began, now);
            const double seconds = in_stage > min_seconds_for_estimate ? in_stage : 0.0;
            const std::string text =
                run_text(now) + progress_line(stage, progress_.done.load(std::memory_order_relaxed), total, seconds);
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
    RunState run_;
    std::thread thread_;
};

// One option per row of the settings table: enumerations take the spellings of the JSON form,
// a switch that is on by default is turned off by "--no-…", numbers and texts show their default.
template <typename T>
void add_setting_option(CLI::App& app, const SettingFacts<T>& facts, T& value) {
    const std::string name = option_name(facts);
    const std::string help = option_help(facts);
    if constexpr (std::is_enum_v<T>) {
        std::map<std::string, T> by_name;
        std::vector<std::string> names;
        for (const auto& s : facts.spellings) {
            by_name.emplace(s.json, s.value);
            names.emplace_back(s.json);
        }
        app.add_option_function<std::string>(
               name, [&value, by_name](const std::string& text) { value = by_name.at(text); }, help)
            ->check(CLI::IsMember(names))
            ->default_str(to_text(value));
    } else if constexpr (std::is_same_v<T, bool>) {
        if (facts.fallback)
            app.add_flag_callback(name, [&value] { value = false; }, "no " + help);
        else
            app.add_flag(name, value, help);
    } else {
        app.add_option(name, value, help)->capture_default_str();
    }
}

struct Options {
    Settings settings;
    const CLI::Option* format = nullptr;  // tells whether --format was given
    bool overwrite = false;
    bool dry_run = false;
    std::string language = "de";
    std::vector<std::string> inputs;
    std::string output;
};

void add_settings_options(CLI::App& app, Options& o) {
    for_each_setting(o.settings, [&](const auto& facts, auto& value) { add_setting_option(app, facts, value); });
    CLI::Option* format = app.get_option(option_name(setting_facts().format));
    format->description(format->get_description() + "; with one source file, taken from OUTPUT's extension when not given");
    o.format = format;
}

std::optional<Format> format_of_extension(const fs::path& output) {
    const std::string ext = ascii_lower(path_text(output.extension()));
    for (Format f : {Format::Flac, Format::Wav, Format::Dsf})
        if (ext == std::string(".") + to_text(f)) return f;
    return std::nullopt;
}

// With one source file OUTPUT is the file itself, and its extension says what it is: the format
// comes from it, and a --format that says otherwise is refused rather than writing, say, DSF data
// into a file named .flac.
void settle_format(Options& o) {
    const std::optional<Format> named = format_of_extension(o.output);
    if (!named)
        throw Error(tr("{}: die Endung muss .flac, .wav oder .dsf sein", "{}: the extension must be .flac, .wav or .dsf",
                       o.output));
    if (o.format->count() == 0) {
        o.settings.format = *named;
    } else if (o.settings.format != *named) {
        throw Error(tr("--format {} passt nicht zur Endung von {}", "--format {} contradicts the extension of {}",
                       to_text(o.settings.format), o.output));
    }
}

bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A side file (picture, booklet) goes beside its album's converted files, copied as the service
// copies it (copy_tree): only when nothing is there yet, and a copy that fails is passed over,
// since the music matters more than its pictures.
void copy_side_file(const Job& job) {
    if (exists_at(job.output)) return;
    try {
        std::uint64_t copied = 0;
        copy_tree(job.input, job.output, copied);
    } catch (const Error&) {
    }
}

enum class Result { Converted, Present, Failed, Cancelled };

// The jobs of one invocation, converted one after another in this process, so a gapless album
// hands the modulator on from track to track.
class Run {
public:
    // `stop`: asked by an interrupt, it stops the conversion at work, and no later one starts.
    Run(const Options& options, Plan plan, bool several, StopToken stop)
        : options_(options), plan_(std::move(plan)), several_(several), stop_(std::move(stop)), console_(progress_) {}

    int execute() {
        for (const Job& side : plan_.side_files) copy_side_file(side);
        std::vector<double> music = durations();
        RunState state;
        state.tracks = plan_.conversions.size();
        for (double m : music) state.music_left += m;
        std::size_t converted = 0, present = 0, failed = 0;
        for (std::size_t i = 0; i < plan_.conversions.size(); ++i) {
            if (stop_.stop_requested()) return cancelled();
            const auto began = std::chrono::steady_clock::now();
            if (several_) {
                state.track = i + 1;
                state.track_began = began;
                console_.set_run(state);
            }
            const Result result = convert(plan_.conversions[i]);
            if (result == Result::Cancelled) return exit_cancelled;
            ++(result == Result::Converted ? converted : result == Result::Present ? present : failed);
            state.music_left -= music[i];
            if (result != Result::Present) {
                state.music_done += music[i];
                state.seconds_spent += seconds_between(began, std::chrono::steady_clock::now());
            }
        }
        console_.stop();
        if (several_)
            std::cout << tr("Insgesamt: {} umgewandelt, {} schon vorhanden, {} fehlgeschlagen",
                            "In total: {} converted, {} already there, {} failed", converted, present, failed)
                      << std::endl;
        return failed == 0 ? 0 : exit_failed;
    }

private:
    // Seconds of music per job, from the files' headers, for the run's remaining time; a file
    // that cannot be probed counts as none (it fails on its own turn).
    std::vector<double> durations() const {
        std::vector<double> out;
        for (const Job& job : plan_.conversions) {
            double seconds = 0.0;
            if (several_) {
                try {
                    seconds = probe(job.input).duration.value_or(0.0);
                } catch (const Error&) {
                }
            }
            out.push_back(seconds);
        }
        return out;
    }

    int cancelled() {
        console_.stop();
        std::cerr << Cancelled().what() << '\n';
        return exit_cancelled;
    }

    Result convert(const Job& job) {
        if (several_) console_.line(fmt::format("▶ {}", path_text(job.input)));
        const Existing existing = options_.overwrite ? Existing::Replace : Existing::Keep;
        try {
            // Beneath the output's own folder: the user named where the output goes, links and all.
            const ConversionJob context{stop_,    nullptr,
                                        progress_, [&](std::string text) { console_.line(text); },
                                        &albums_, {}};
            const Outcome outcome = process_file(job.input, job.output, options_.settings, context, existing);
            console_.line(tr("Fertig: {} Hz, {:.1f} s Musik in {:.1f} s ({:.1f}× Echtzeit), Verstärkung {:+.2f} dB",
                             "Done: {} Hz, {:.1f} s of music in {:.1f} s ({:.1f}× real time), gain {:+.2f} dB",
                             outcome.rate, outcome.seconds, outcome.elapsed,
                             outcome.elapsed > 0.0 ? outcome.seconds / outcome.elapsed : 0.0, outcome.gain_db));
            return Result::Converted;
        } catch (const Cancelled&) {
            cancelled();
            return Result::Cancelled;
        } catch (const OutputExists& e) {
            console_.line(std::string(several_ ? "  " : "") + e.what());
            return Result::Present;
        } catch (const std::exception& e) {
            console_.error(error_report(e));
            return Result::Failed;
        }
    }

    const Options& options_;
    Plan plan_;
    const bool several_;
    // One stop for the whole run: an interrupt ends the file at work and the files after it.
    StopToken stop_;
    Progress progress_;
    // The run's gapless memory, so an album's tracks hand the modulator on from one to the next.
    AlbumSession albums_;
    Console console_;
};

// What a run would do, written and nothing else done: each job as "source → output" (marked when
// the output is there already), then the side files that would be copied.
int print_plan(const Options& options, const Plan& plan) {
    std::size_t convert = 0, present = 0, sides = 0;
    for (const Job& job : plan.conversions) {
        std::string line = fmt::format("▶ {} → {}", path_text(job.input), path_text(job.output));
        if (exists_at(job.output)) {
            line += options.overwrite ? tr(" (wird ersetzt)", " (will be replaced)")
                                      : tr(" (existiert schon)", " (already exists)");
            if (!options.overwrite) ++present;
        }
        if (!exists_at(job.output) || options.overwrite) ++convert;
        std::cout << line << '\n';
    }
    for (const Job& side : plan.side_files) {
        if (exists_at(side.output)) continue;
        std::cout << fmt::format("  + {} → {}", path_text(side.input), path_text(side.output)) << '\n';
        ++sides;
    }
    std::cout << tr("Probelauf: {} umzuwandeln, {} schon vorhanden, {} Beilagen zu kopieren; nichts geschrieben",
                    "Dry run: {} to convert, {} already there, {} side files to copy; nothing written", convert,
                    present, sides)
              << std::endl;
    return 0;
}

// Settings first, then the plan: a wrong setting is one error, before any folder is made or
// anything copied. With one source file that is all there is to plan; a folder or several
// sources are planned exactly as the service plans them.
Plan plan_for(Options& options, bool& several) {
    std::error_code ec;
    several = options.inputs.size() > 1 || fs::is_directory(options.inputs.front(), ec);
    if (!several) settle_format(options);
    options.settings.validate();
    if (!several) return Plan{{Job{options.inputs.front(), options.output}}, {}};
    // Each source on its own, exactly as the service plans it, so that the pictures of a folder
    // without music are not copied into an album folder of their own.
    Plan plan;
    for (const std::string& input : options.inputs) {
        Plan one = plan_jobs({&input, 1}, options.output, options.settings);
        if (one.conversions.empty()) {
            std::cout << tr("keine Musikdateien: {}", "no music files: {}", input) << '\n';
            continue;
        }
        plan.conversions.insert(plan.conversions.end(), one.conversions.begin(), one.conversions.end());
        plan.side_files.insert(plan.side_files.end(), one.side_files.begin(), one.side_files.end());
    }
    if (plan.conversions.empty())
        throw Error(tr("keine Musikdateien (FLAC, WAV, AIFF, M4A) gefunden; nichts zu tun",
                       "no music files (FLAC, WAV, AIFF, M4A) found; nothing to do"));
    return plan;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Converts music files to a higher sample rate: FLAC or WAV PCM, or DSD in DSF. With one source "
                 "file, OUTPUT is the file to write; with a folder or several sources, OUTPUT is the folder the "
                 "albums are written to, in the same layout the service uses. An output that exists already is "
                 "left alone unless --overwrite is given."};
    // The last positional is OUTPUT however many sources come before it.
    app.positionals_at_end();
    app.set_version_flag("-V,--version", std::string("quillmere-convert ") + quillmere_version);
    Options options;
    app.add_option("INPUT", options.inputs, "source files (FLAC, WAV, AIFF or M4A) or folders")->required();
    app.add_option("OUTPUT", options.output, "file to write, or the output folder; created when missing")->required();
    add_settings_options(app, options);
    app.add_flag("--overwrite", options.overwrite, "replace outputs that exist already");
    app.add_flag("-n,--dry-run", options.dry_run, "print the plan (source → output, side files) and write nothing");
    app.add_option("--lang", options.language, "language of the messages: de or en")
        ->check(CLI::IsMember({"de", "en"}))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    set_display_language(options.language == "en" ? Language::En : Language::De);

    Plan plan;
    bool several = false;
    try {
        plan = plan_for(options, several);
    } catch (const std::exception& e) {
        std::cerr << error_report(e);
        return exit_failed;
    }
    if (options.dry_run) return print_plan(options, plan);
    // Intermediates of runs that were killed; those of conversions still at work are spared.
    remove_leftover_spills();
    // The watcher first: the signals are blocked before the run starts any thread of its own.
    InterruptWatcher watcher;
    Run run(options, std::move(plan), several, watcher.token());
    return run.execute();
}
