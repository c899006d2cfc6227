/*
 * Decides whether an output found in the target matches what a job with the current settings would
 * make. The expected rate is worked out from the source's rate and then compared with what the
 * output's DSF header or a probe reports. Every failure to read or compute becomes nothing or
 * false, so the caller notes the output as one to be replaced.
 */
#include "server/jobs/existing_output.h"

#include <array>
#include <exception>
#include <string_view>

#include "engine/plan.h"
#include "io/dsf.h"
#include "io/flac.h"
#include "io/read.h"

namespace fs = std::filesystem;

namespace quillmere {

std::optional<std::uint32_t> produced_rate(std::uint32_t source_rate, const Settings& s, const CheckedSettings& checked) {
    try {
        if (s.format == Format::Dsf) return family_base(source_rate, dsd_family(s.family)) * s.dsd;
        return target_rate(checked.target, source_rate, s.family);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::uint32_t> expected_rate(const fs::path& input, const Settings& s, const CheckedSettings& checked) {
    try {
        return produced_rate(probe(input).rate, s, checked);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool made_alike(const fs::path& output, std::uint32_t rate, const Settings& s) {
    if (has_ext(output, std::array<std::string_view, 1>{"dsf"})) {
        const std::optional<DsfHeader> header = read_dsf_header(output);
        return header && header->rate == rate;
    }
    // FLAC output is compared against kFlacMaxBits whatever s.bits holds; only WAV is compared
    // against the setting.
    const std::uint32_t bits = s.format == Format::Flac ? kFlacMaxBits : s.bits;
    try {
        const ProbeInfo info = probe(output);
        return info.rate == rate && info.bits == bits;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace quillmere
