#include "dsp/synth.h"

#include <cmath>

#include "dsp/dspfil.h"
#include "dsp/fill_kernel.h"

ToneState toneState;

namespace {

// The block kernels keep the line's position as an integer; anything else on the line (never
// left by FirStep or by a fill) goes the per-frame way, which handles it as FirStep always has.
bool HasPlainPosition(const double* line) {
  const double w = line[kFilterTaps];
  return w >= 0.0 && w <= static_cast<double>(kFilterTaps - 1) && w == std::floor(w);
}

}  // namespace

bool FillTwoToneBuffer(std::uint8_t* Buffer, std::int32_t& Size) {
  const std::int32_t frames = Size / 4;
  if (frames <= 0) return true;
  if (!HasPlainPosition(dline1) || !HasPlainPosition(dline2)) {
    return FillTwoToneBufferReference(Buffer, Size);
  }
  // Unsigned arithmetic gives the wrap-around of the signed 32-bit product and sum without
  // overflow; a negative frequency turns the phase backwards.
  const std::uint32_t step1 = static_cast<std::uint32_t>(toneState.freq1) * 89478u;
  const std::uint32_t step2 = static_cast<std::uint32_t>(toneState.freq2) * 89478u;
  const auto posL = static_cast<std::int32_t>(dline1[kFilterTaps]);
  const auto posR = static_cast<std::int32_t>(dline2[kFilterTaps]);

  dspfill::FillJob job{};
  job.out = Buffer;
  job.frames = frames;
  job.coefL = coef1;
  job.coefR = coef2;
  job.lineL = dline1;
  job.lineR = dline2;
  job.posL = posL;
  job.posR = posR;
  job.phase1 = toneState.phase1;
  job.phase2 = toneState.phase2;
  job.step1 = step1;
  job.step2 = step2;
  job.gain1 = static_cast<double>(toneState.ampl1) / 100.0;
  job.gain2 = static_cast<double>(toneState.ampl2) / 100.0;
  dspfill::RunActiveKernel(job);

  // The state the per-frame form leaves behind: positions moved on by one per frame, phases
  // advanced, and the read index where the last right-channel step left it (its own write slot).
  const std::int32_t moved = frames % kFilterTaps;
  dline1[kFilterTaps] = static_cast<double>((posL + moved) % kFilterTaps);
  dline2[kFilterTaps] = static_cast<double>((posR + moved) % kFilterTaps);
  rdpos = (posR + moved + kFilterTaps - 1) % kFilterTaps;
  toneState.phase1 += static_cast<std::uint32_t>(frames) * step1;
  toneState.phase2 += static_cast<std::uint32_t>(frames) * step2;
  return true;
}

bool FillTwoToneBufferReference(std::uint8_t* Buffer, std::int32_t& Size) {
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
    dspfill::StoreSample(out, FirStep(coef1, dline1, kFilterTaps, xL));
    const double xR = (std::cos(theta2) * a2 + c1) * 16000.0;
    dspfill::StoreSample(out + 2, FirStep(coef2, dline2, kFilterTaps, xR));
    out += 4;

    toneState.phase1 += static_cast<std::uint32_t>(toneState.freq1) * 89478u;
    toneState.phase2 += static_cast<std::uint32_t>(toneState.freq2) * 89478u;
  }
  return true;
}
