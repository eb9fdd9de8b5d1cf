// Interleaved stereo frames turned into complex samples, with the sample statistics that only
// the raw samples show (peak level, clipping).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "dsp/sampleformat.h"

namespace iqtone::measure {

// One sample (one channel) in the stream, as the precise synthesizer writes it: s16, s24 packed
// in three bytes, s32, IEEE single; all little-endian, a frame is the left sample then the
// right one. The same type on both sides, so a live display hands its stream over as it is.
using SampleFormat = dsp::SampleFormat;
using dsp::BytesPerSample;
using dsp::ParseSampleFormat;
using dsp::SampleFormatName;

inline constexpr std::int32_t kMinRate = 8000;
inline constexpr std::int32_t kMaxRate = 384000;

// Storage for long recordings: minutes of samples are hundreds of megabytes, and touching them
// page by page costs more than decoding them. Allocations of several megabytes are aligned to
// 2 MiB and offered to the kernel for huge pages; small ones are ordinary.
// Memory from std::malloc or std::aligned_alloc, to be freed with std::free; throws
// std::bad_alloc when there is none.
void* AllocateLarge(std::size_t bytes);

template <class T>
struct LargeBufferAllocator {
  using value_type = T;
  LargeBufferAllocator() = default;
  template <class U>
  LargeBufferAllocator(const LargeBufferAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(AllocateLarge(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <class U>
  bool operator==(const LargeBufferAllocator<U>&) const {
    return true;
  }
};

// The stream as complex samples, full scale 1. The project's convention puts the sines on the
// left and the cosines on the right, so a tone of positive frequency exp(j w t) has
// right = cos(w t), left = sin(w t): the complex sample is right + j left.
struct IqBlock {
  std::vector<std::complex<float>, LargeBufferAllocator<std::complex<float>>> iq;
  double peak = 0.0;          // largest magnitude of any single sample, full scale 1
  std::uint64_t clipped = 0;  // samples at the format's limits (f32: magnitude 1 or more)
  // Frames with a NaN or an infinity (f32), measured as 0, and the first of them.
  std::uint64_t broken = 0;
  std::size_t firstBroken = 0;
  // The format the samples came in, which sets how finely they are resolved.
  SampleFormat format = SampleFormat::kF32;

  void Clear() {
    iq.clear();
    peak = 0.0;
    clipped = 0;
    broken = 0;
    firstBroken = 0;
    format = SampleFormat::kF32;
  }
};

// Appends frames of the given format to block; swap exchanges the channels first (for a
// recording whose left and right were wired the other way round).
void AppendFrames(const std::uint8_t* bytes, std::size_t frames, SampleFormat format, bool swap,
                  IqBlock& block);

}  // namespace iqtone::measure
