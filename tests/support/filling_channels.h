// Channels that a writer following a producer reads: they hold zeros until the writer's await
// function has asked for their frames, and are filled from the finished channels only then. A
// writer that reads a frame before asking for it reads zeros there, so its output differs from
// the one written from the finished channels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/unset_allocator.h"
#include "io/output_file.h"

namespace quillmere::testing {

class FillingChannels {
public:
    explicit FillingChannels(const std::vector<UnsetPcm>& finished) : finished_(finished) {
        for (const auto& channel : finished) filling_.emplace_back(channel.size(), 0);
    }

    const std::vector<UnsetPcm>& channels() const { return filling_; }

    // May be called from several threads at once, as the FLAC encoder's tasks do.
    FramesAwait await() {
        return [this](std::uint64_t frames) {
            const std::lock_guard lock(mutex_);
            asked_.push_back(frames);
            if (frames <= filled_) return;
            for (std::size_t c = 0; c < finished_.size(); ++c) {
                const auto from = static_cast<std::ptrdiff_t>(filled_);
                const auto to = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(frames, finished_[c].size()));
                std::copy(finished_[c].begin() + from, finished_[c].begin() + to, filling_[c].begin() + from);
            }
            filled_ = frames;
        };
    }

    // Every count asked for, in the order the calls came.
    const std::vector<std::uint64_t>& asked() const { return asked_; }

private:
    const std::vector<UnsetPcm>& finished_;
    std::vector<UnsetPcm> filling_;
    std::mutex mutex_;
    std::uint64_t filled_ = 0;
    std::vector<std::uint64_t> asked_;
};

}  // namespace quillmere::testing
