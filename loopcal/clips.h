// The sound the live calibration plays, as the device's bytes: the stimulus, and the check tones
// before and after the correction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/precise.h"
#include "dsp/sampleformat.h"

namespace iqtone::calibrate {

// Interleaved samples (full scale 1.0) in format, held to full scale.
std::vector<std::uint8_t> EncodeFrames(const std::vector<double>& samples,
                                       dsp::SampleFormat format);

// The check clip is four sections of sectionFrames each: every check tone at +f, then at -f,
// first without the correction, then with it.
struct CheckSection {
  double sign;
  bool corrected;
};
inline constexpr std::array<CheckSection, 4> kCheckSections = {
    CheckSection{1.0, false}, CheckSection{-1.0, false}, CheckSection{1.0, true},
    CheckSection{-1.0, true}};

// Each check tone at -36 dBFS, phases spread for a low crest factor; at most dsp::kMaxTones.
std::vector<std::uint8_t> CheckClip(std::int32_t rate, dsp::SampleFormat format,
                                    const std::vector<double>& freqs,
                                    std::shared_ptr<const dsp::RightChannelCorrection> correction,
                                    std::size_t sectionFrames);

}  // namespace iqtone::calibrate
