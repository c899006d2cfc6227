// The one way the service says "the user asked this to stop": thrown from any depth of a
// conversion (the reconstruction's spill, the modulator, the pipeline's checkpoints) and caught
// only where a cancelled job is finished off. It is deliberately not an Error: a cancel is no
// failure, and a handler that adds context to errors must never catch it by accident.
#pragma once

#include <exception>

namespace quillmere {

class Cancelled : public std::exception {
public:
    // "abgebrochen" / "cancelled" in the display language at the moment it is shown, not when it
    // was thrown.
    const char* what() const noexcept override;
};

}  // namespace quillmere
