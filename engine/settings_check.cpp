#include "engine/settings_check.h"

#include "common/error.h"
#include "common/lang.h"
#include "io/flac.h"

namespace quillmere {

void check_settings(const Settings& settings) {
    settings.validate();
    if (settings.format == Format::Dsf) return;
    // A source rate of 0 Hz lets every spelling through to its rate; only "0" is below it.
    constexpr std::uint32_t no_source_rate = 0;
    const Family family = settings.family == Family::F48k ? Family::F48k : Family::F44k1;
    const std::uint32_t rate = target_rate(settings.target, no_source_rate, family);
    if (settings.format == Format::Flac && rate > kFlacMaxRate) fail_flac_rate(rate);
}

void fail_flac_rate(std::uint32_t rate) {
    throw Error(tr("FLAC geht nur bis 384 kHz; für {} Hz WAV wählen", "FLAC only goes up to 384 kHz; choose WAV for {} Hz",
                   rate));
}

}  // namespace quillmere
