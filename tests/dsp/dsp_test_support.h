// Shared fixture and signal-measurement helpers for the signal-chain tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <vector>

#include "dsp/dspfil.h"
#include "dsp/fill_kernel.h"
#include "dsp/synth.h"

namespace dsptest {

inline constexpr double kRate = 48000.0;
inline constexpr int kTaps = 101;
inline constexpr std::int32_t kSlotBytes = 22000;  // one slot of the generator's buffer pool

// Tests of the process-wide names (toneState, coef1/2, dline1/2, rdpos) start from the
// program's start-up state, all zero, and leave the process stream that way.
inline void ResetSignalChain() { iqtone::dsp::ProcessSynth().Reset(); }

class SignalChainTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSignalChain(); }
  void TearDown() override { ResetSignalChain(); }
};

struct Stereo {
  std::vector<int> left;
  std::vector<int> right;
  std::size_t size() const { return left.size(); }
};

inline int ReadSample(const std::uint8_t* at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | (at[1] << 8)));
}

inline void AppendFrames(Stereo& out, const std::uint8_t* bytes, std::int32_t frames) {
  for (std::int32_t i = 0; i < frames; ++i) {
    out.left.push_back(ReadSample(bytes + 4 * i));
    out.right.push_back(ReadSample(bytes + 4 * i + 2));
  }
}

// Runs the fill routine slot by slot, as the playback queue does, and decodes the frames.
inline Stereo Render(std::int64_t frames, std::int32_t slotBytes = kSlotBytes) {
  Stereo out;
  out.left.reserve(static_cast<std::size_t>(frames));
  out.right.reserve(static_cast<std::size_t>(frames));
  std::vector<std::uint8_t> slot(static_cast<std::size_t>(slotBytes));
  while (static_cast<std::int64_t>(out.size()) < frames) {
    const std::int64_t left = frames - static_cast<std::int64_t>(out.size());
    std::int32_t size = static_cast<std::int32_t>(std::min<std::int64_t>(slotBytes / 4, left) * 4);
    const std::int32_t asked = size;
    EXPECT_TRUE(FillTwoToneBuffer(slot.data(), size));
    EXPECT_EQ(size, asked);
    AppendFrames(out, slot.data(), size / 4);
  }
  return out;
}

// Correlation of samples [begin, end) with exp(-i*2*pi*f*n/rate), n counted from 0, scaled so
// that a sinusoid of peak A at f gives magnitude A.
inline std::complex<double> ToneAt(const std::vector<int>& x, double f, std::size_t begin,
                                   std::size_t end) {
  std::complex<double> acc = 0.0;
  const double w = 2.0 * std::numbers::pi * f / kRate;
  for (std::size_t n = begin; n < end; ++n) {
    acc += static_cast<double>(x[n]) * std::polar(1.0, -w * static_cast<double>(n));
  }
  return acc * (2.0 / static_cast<double>(end - begin));
}

// Complex tone of the I/Q pair: right (cosines) as the real part, left (sines) as the imaginary
// part, so a positive frequency shows up at +f and a negative one at -f.
inline std::complex<double> ComplexToneAt(const Stereo& s, double f, std::size_t begin,
                                          std::size_t end) {
  std::complex<double> acc = 0.0;
  const double w = 2.0 * std::numbers::pi * f / kRate;
  for (std::size_t n = begin; n < end; ++n) {
    const std::complex<double> z(s.right[n], s.left[n]);
    acc += z * std::polar(1.0, -w * static_cast<double>(n));
  }
  return acc / static_cast<double>(end - begin);
}

// Phase difference a - b wrapped into (-pi, pi].
inline double PhaseDiff(std::complex<double> a, std::complex<double> b) { return std::arg(a / b); }

// Frequency from the rising zero crossings of x over [begin, end), located by linear
// interpolation between the samples around each crossing.
inline double ZeroCrossingFrequency(const std::vector<int>& x, std::size_t begin, std::size_t end) {
  double first = -1.0;
  double last = -1.0;
  long crossings = 0;
  for (std::size_t n = begin + 1; n < end; ++n) {
    if (x[n - 1] < 0 && x[n] >= 0) {
      const double t = static_cast<double>(n - 1) +
                       static_cast<double>(-x[n - 1]) / static_cast<double>(x[n] - x[n - 1]);
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return static_cast<double>(crossings - 1) * kRate / (last - first);
}

// Frequency response of the first kTaps coefficients of h at f Hz.
inline std::complex<double> Response(const double* h, double f) {
  std::complex<double> acc = 0.0;
  const double w = 2.0 * std::numbers::pi * f / kRate;
  for (int k = 0; k < kTaps; ++k) acc += h[k] * std::polar(1.0, -w * k);
  return acc;
}

}  // namespace dsptest

namespace dspfill {
// Kernel parameters by name in the test listings.
inline void PrintTo(Kernel k, std::ostream* os) { *os << KernelName(k); }
}  // namespace dspfill
