/*
 * Makes the bytes a device plays. EncodeFrames converts ready samples one by one, through
 * PutInteger for the integer formats, while CheckClip has a PreciseSynth write each section of
 * kCheckSections directly into its place in one buffer.
 */
#include "loopcal/clips.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace iqtone::calibrate {

namespace {

constexpr double kCheckToneDbfs = -36.0;

// Scales by the largest positive code, so the range is symmetric: in two bytes 1.0 becomes 32767
// and -1.0 becomes -32767. The lowest byte goes first, and shifting a negative code keeps its
// two's complement bytes.
void PutInteger(std::uint8_t* at, double v, int bytes) {
  const double top = std::ldexp(1.0, 8 * bytes - 1) - 1.0;
  const auto code = static_cast<std::int64_t>(std::lrint(std::clamp(v, -1.0, 1.0) * top));
  for (int b = 0; b < bytes; ++b) at[b] = static_cast<std::uint8_t>(code >> (8 * b));
}

}  // namespace

std::vector<std::uint8_t> EncodeFrames(const std::vector<double>& samples,
                                       dsp::SampleFormat format) {
  const int bytes = dsp::BytesPerSample(format);
  std::vector<std::uint8_t> out(samples.size() * static_cast<std::size_t>(bytes));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint8_t* at = out.data() + i * static_cast<std::size_t>(bytes);
    if (format == dsp::SampleFormat::kF32) {
      const auto f = static_cast<float>(std::clamp(samples[i], -1.0, 1.0));
      // Copied bytewise because at points into a byte buffer; the float keeps the machine's byte
      // order.
      std::memcpy(at, &f, sizeof f);
    } else {
      PutInteger(at, samples[i], bytes);
    }
  }
  return out;
}

std::vector<std::uint8_t> CheckClip(std::int32_t rate, dsp::SampleFormat format,
                                    const std::vector<double>& freqs,
                                    std::shared_ptr<const dsp::RightChannelCorrection> correction,
                                    std::size_t sectionFrames) {
  // A frame is one sample for each of two channels.
  const std::size_t frameBytes = 2 * static_cast<std::size_t>(dsp::BytesPerSample(format));
  std::vector<std::uint8_t> out(kCheckSections.size() * sectionFrames * frameBytes);
  const std::size_t count = std::min<std::size_t>(freqs.size(), dsp::kMaxTones);
  for (std::size_t j = 0; j < kCheckSections.size(); ++j) {
    dsp::PreciseSettings s;
    s.rate = rate;
    s.format = format;
    std::vector<dsp::PreciseTone> tones;
    // The phase grows with the square of the index: 0, 37, 148, 333 for the first four tones.
    for (std::size_t i = 0; i < count; ++i)
      tones.push_back({true, kCheckSections[j].sign * freqs[i], kCheckToneDbfs,
                       37.0 * static_cast<double>(i * i)});
    // tone1 and tone2 are fixed fields, so a list shorter than two is filled with tones switched
    // off; this also keeps begin() + 2 below within the vector.
    tones.resize(std::max<std::size_t>(tones.size(), 2), dsp::PreciseTone{false, 0.0});
    s.tone1 = tones[0];
    s.tone2 = tones[1];
    s.moreTones.assign(tones.begin() + 2, tones.end());
    if (kCheckSections[j].corrected) s.correction = correction;
    // A new synth for each section starts every one from the same state. With 100 frames of 4
    // bytes, section 2 begins at byte 800.
    dsp::PreciseSynth synth(s);
    synth.Fill(out.data() + j * sectionFrames * frameBytes, sectionFrames);
  }
  return out;
}

}  // namespace iqtone::calibrate
