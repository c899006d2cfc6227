// Music sources for tests, made by sox at test time: a tone or noise of a given rate, depth,
// channel count and length, in the container the file name's extension names, tagged and given a
// cover by metaflac when asked. Each call makes a fresh file; nothing is kept between tests.
//
//     const fs::path track = make_source(dir / "lib/Album", SourceRecipe("01 Intro.flac").seconds(12));
#pragma once

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/tools.h"

namespace quillmere::testing {

// What to make: the file name (its extension picks the container: flac, wav, aiff) and, where the
// defaults do not fit, the sound. Set as a chain, SourceRecipe("01.wav").rate(96000).bits(24).
class SourceRecipe {
public:
    explicit SourceRecipe(std::filesystem::path file_name) : file_name_(std::move(file_name)) {}

    SourceRecipe& rate(unsigned hz) { return rate_ = hz, *this; }
    SourceRecipe& bits(unsigned depth) { return bits_ = depth, *this; }
    SourceRecipe& channels(unsigned count) { return channels_ = count, *this; }
    SourceRecipe& seconds(double length) { return seconds_ = length, frames_ = 0, *this; }
    // An exact length, counted at the file's own rate.
    SourceRecipe& frames(std::uint64_t length) { return frames_ = length, *this; }
    // The words of sox's synth effect: a signal type and its parameters, one type per channel in
    // turn ("sine 440 sine 660" gives each stereo channel its own tone).
    SourceRecipe& signal(std::vector<std::string> synth_words) { return signal_ = std::move(synth_words), *this; }
    // A linear factor on the signal (sox's "vol").
    SourceRecipe& volume(double factor) { return volume_ = factor, *this; }
    // "TITLE=Intro" … and a picture embedded as the front cover; FLAC only.
    SourceRecipe& tags(std::vector<std::string> fields) { return tags_ = std::move(fields), *this; }
    SourceRecipe& front_cover(std::filesystem::path picture) { return front_cover_ = std::move(picture), *this; }

private:
    friend std::filesystem::path make_source(const std::filesystem::path& folder, const SourceRecipe& recipe);

    std::filesystem::path file_name_;  // may hold subfolders
    unsigned rate_ = 44100;            // Hz
    unsigned bits_ = 16;
    unsigned channels_ = 2;
    double seconds_ = 1.0;             // the length unless frames_ is set
    std::uint64_t frames_ = 0;         // the exact length in frames; 0: seconds_ gives it
    std::vector<std::string> signal_{"sine", "440"};
    double volume_ = 1.0;
    std::vector<std::string> tags_;
    std::filesystem::path front_cover_;
};

namespace detail {

// Shortest text of a number as sox reads it ("0.3", "120").
inline std::string sox_number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace detail

// Makes `recipe` below `folder` (creating the folders) and returns the file's path. The noise
// generators are seeded (-R), so the same recipe gives the same samples in every run. Rate and
// channels are options of the null input rather than of the output, so that a length in frames
// is counted at the file's own rate and nothing is resampled.
inline std::filesystem::path make_source(const std::filesystem::path& folder, const SourceRecipe& recipe) {
    const std::filesystem::path file = folder / recipe.file_name_;
    if (file.extension() != ".flac" && (!recipe.tags_.empty() || !recipe.front_cover_.empty()))
        throw std::invalid_argument("make_source: tags and covers are written into FLAC sources only");
    std::filesystem::create_directories(file.parent_path());
    std::vector<std::string> args{"-R", "-r", std::to_string(recipe.rate_), "-c", std::to_string(recipe.channels_), "-n",
                                  "-b", std::to_string(recipe.bits_), file.string(), "synth",
                                  recipe.frames_ ? std::to_string(recipe.frames_) + "s" : detail::sox_number(recipe.seconds_)};
    args.insert(args.end(), recipe.signal_.begin(), recipe.signal_.end());
    if (recipe.volume_ != 1.0) args.insert(args.end(), {"vol", detail::sox_number(recipe.volume_)});
    tool("sox", args);
    if (recipe.tags_.empty() && recipe.front_cover_.empty()) return file;
    std::vector<std::string> edits;
    for (const auto& tag : recipe.tags_) edits.push_back("--set-tag=" + tag);
    if (!recipe.front_cover_.empty()) edits.push_back("--import-picture-from=" + recipe.front_cover_.string());
    edits.push_back(file.string());
    tool("metaflac", edits);
    return file;
}

}  // namespace quillmere::testing
