#include "engine/settings_check.h"

#include "common/error.h"
#include "common/lang.h"
#include "io/flac.h"

namespace quillmere {

CheckedSettings check_settings(const Settings& settings) {
    const CheckedSettings checked = settings.validate();
    if (settings.format == Format::Dsf) return checked;
    // A source rate of 0 Hz lets every spelling through to its rate; only "0" is below it.
    constexpr std::uint32_t no_source_rate = 0;
    const Family lowest = settings.family == Family::F48k ? Family::F48k : Family::F44k1;
    const std::uint32_t rate = target_rate(checked.target, no_source_rate, lowest);
    if (settings.format == Format::Flac && rate > kFlacMaxRate) fail_flac_rate(rate);
    return checked;
}

void fail_flac_rate(std::uint32_t rate) {
    throw Error(tr("FLAC geht nur bis 384 kHz; für {} Hz WAV wählen", "FLAC only goes up to 384 kHz; choose WAV for {} Hz",
                   rate));
}

}  // namespace quillmere
