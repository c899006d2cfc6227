// What a long computation asks at its checkpoints: whether the job it works for wants it to stop.
// A view of the job's stop token, which the job owns and which outlives the computation; an
// empty view never stops. Copying a view copies a pointer, so the hot loops pay nothing for it.
#pragma once

#include "common/stop.h"


namespace quillmere {

class StopView {
public:
    StopView() = default;
    // Implicit, so that a job's token can be handed on where a view is taken.
    StopView(const StopToken& token) : token_(&token) {}  // NOLINT(google-explicit-constructor)

    bool stop_requested() const noexcept { return token_ != nullptr && token_->stop_requested(); }

private:
    const StopToken* token_ = nullptr;
};

}  // namespace quillmere
