// Interleaved stereo frames turned into complex samples, with the sample statistics that only
// the raw samples show (peak level, clipping).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace iqtone::measure {

// One sample (one channel) in the stream: s16, s24 packed in three bytes, s32, IEEE single;
// all little-endian, a frame is the left sample then the right one.
enum class SampleFormat { kS16, kS24, kS32, kF32 };

int BytesPerSample(SampleFormat format);
std::optional<SampleFormat> ParseSampleFormat(std::string_view name);  // "s16", "s24", ...
std::string_view SampleFormatName(SampleFormat format);

inline constexpr std::int32_t kMinRate = 8000;
inline constexpr std::int32_t kMaxRate = 384000;

// The stream as complex samples, full scale 1. The project's convention puts the sines on the
// left and the cosines on the right, so a tone of positive frequency exp(j w t) has
// right = cos(w t), left = sin(w t): the complex sample is right + j left.
struct IqBlock {
  std::vector<std::complex<float>> iq;
  double peak = 0.0;          // largest magnitude of any single sample, full scale 1
  std::uint64_t clipped = 0;  // samples at the format's limits (f32: magnitude 1 or more)

  void Clear() {
    iq.clear();
    peak = 0.0;
    clipped = 0;
  }
};

// Appends frames of the given format to block; swap exchanges the channels first (for a
// recording whose left and right were wired the other way round).
void AppendFrames(const std::uint8_t* bytes, std::size_t frames, SampleFormat format, bool swap,
                  IqBlock& block);

}  // namespace iqtone::measure
