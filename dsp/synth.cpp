#include "dsp/synth.h"

#include <cmath>
#include <cstring>

#include "dsp/dspfil.h"

ToneState toneState;

namespace {

// Saturates instead of keeping the low 16 bits: a wrapped overshoot would be a full-scale click
// of the opposite sign.
std::int16_t SaturateSample(double y) {
  if (std::isnan(y)) return 0;
  if (y >= 32767.0) return 32767;
  if (y <= -32768.0) return -32768;
  // The filter output is already integral, so this conversion is exact.
  return static_cast<std::int16_t>(y);
}

// Little-endian byte by byte: Buffer carries no alignment promise and the format is fixed.
void StoreSample(std::uint8_t* at, double y) {
  const auto v = static_cast<std::uint16_t>(SaturateSample(y));
  at[0] = static_cast<std::uint8_t>(v & 0xFFu);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

bool FillTwoToneBuffer(std::uint8_t* Buffer, std::int32_t& Size) {
  const std::int32_t frames = Size / 4;
  std::uint8_t* out = Buffer;
  for (std::int32_t i = 0; i < frames; ++i) {
    const double theta1 = static_cast<double>(toneState.phase1) * 6.28 / 4294967295.0;
    const double a1 = static_cast<double>(toneState.ampl1) / 100.0;
    const double s1 = std::sin(theta1) * a1;
    const double c1 = std::cos(theta1) * a1;
    const double theta2 = static_cast<double>(toneState.phase2) * 6.28 / 4294967295.0;
    const double a2 = static_cast<double>(toneState.ampl2) / 100.0;

    const double xL = (std::sin(theta2) * a2 + s1) * 16000.0;
    StoreSample(out, FirStep(coef1, dline1, kFilterTaps, xL));
    const double xR = (std::cos(theta2) * a2 + c1) * 16000.0;
    StoreSample(out + 2, FirStep(coef2, dline2, kFilterTaps, xR));
    out += 4;

    // Unsigned arithmetic gives the wrap-around of the signed 32-bit product and sum without
    // overflow; a negative frequency turns the phase backwards.
    toneState.phase1 += static_cast<std::uint32_t>(toneState.freq1) * 89478u;
    toneState.phase2 += static_cast<std::uint32_t>(toneState.freq2) * 89478u;
  }
  return true;
}
