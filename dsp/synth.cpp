#include "dsp/synth.h"

#include <cmath>

#include "dsp/dspfil.h"
#include "dsp/fill_kernel.h"

namespace iqtone::dsp {

namespace {

// Constant-initialized, so the process-wide names below are usable from any static initializer.
constinit TwoToneSynth processSynth;

// The block kernels keep the line's position as an integer; anything else on the line (never
// left by FirStep or by a fill) goes the per-frame way, which handles it as FirStep always has.
bool HasPlainPosition(const double* line) {
  const double w = line[kFilterTaps];
  return w >= 0.0 && w <= static_cast<double>(kFilterTaps - 1) && w == std::floor(w);
}

}  // namespace

TwoToneSynth& ProcessSynth() { return processSynth; }

void TwoToneSynth::Design(std::int32_t delay, std::int32_t fs) {
  DesignFilterPair(delay, fs, state_.coef1, state_.coef2);
}

void TwoToneSynth::Reset() { state_ = TwoToneState{}; }

bool TwoToneSynth::Fill(std::uint8_t* Buffer, std::int32_t& Size) {
  const std::int32_t frames = Size / 4;
  if (frames <= 0) return true;
  TwoToneState& st = state_;
  if (!HasPlainPosition(st.dline1) || !HasPlainPosition(st.dline2)) {
    return FillReference(Buffer, Size);
  }
  // Unsigned arithmetic gives the wrap-around of the signed 32-bit product and sum without
  // overflow; a negative frequency turns the phase backwards.
  const std::uint32_t step1 = static_cast<std::uint32_t>(st.tones.freq1) * 89478u;
  const std::uint32_t step2 = static_cast<std::uint32_t>(st.tones.freq2) * 89478u;
  const auto posL = static_cast<std::int32_t>(st.dline1[kFilterTaps]);
  const auto posR = static_cast<std::int32_t>(st.dline2[kFilterTaps]);

  dspfill::FillJob job{};
  job.out = Buffer;
  job.frames = frames;
  job.coefL = st.coef1;
  job.coefR = st.coef2;
  job.lineL = st.dline1;
  job.lineR = st.dline2;
  job.posL = posL;
  job.posR = posR;
  job.phase1 = st.tones.phase1;
  job.phase2 = st.tones.phase2;
  job.step1 = step1;
  job.step2 = step2;
  job.gain1 = static_cast<double>(st.tones.ampl1) / 100.0;
  job.gain2 = static_cast<double>(st.tones.ampl2) / 100.0;
  dspfill::RunActiveKernel(job);

  // The state the per-frame form leaves behind: positions moved on by one per frame, phases
  // advanced, and the read index where the last right-channel step left it (its own write slot).
  const std::int32_t moved = frames % kFilterTaps;
  st.dline1[kFilterTaps] = static_cast<double>((posL + moved) % kFilterTaps);
  st.dline2[kFilterTaps] = static_cast<double>((posR + moved) % kFilterTaps);
  st.rdpos = (posR + moved + kFilterTaps - 1) % kFilterTaps;
  st.tones.phase1 += static_cast<std::uint32_t>(frames) * step1;
  st.tones.phase2 += static_cast<std::uint32_t>(frames) * step2;
  return true;
}

bool TwoToneSynth::FillReference(std::uint8_t* Buffer, std::int32_t& Size) {
  const std::int32_t frames = Size / 4;
  TwoToneState& st = state_;
  ToneState& t = st.tones;
  std::uint8_t* out = Buffer;
  for (std::int32_t i = 0; i < frames; ++i) {
    const double theta1 = static_cast<double>(t.phase1) * 6.28 / 4294967295.0;
    const double a1 = static_cast<double>(t.ampl1) / 100.0;
    const double s1 = std::sin(theta1) * a1;
    const double c1 = std::cos(theta1) * a1;
    const double theta2 = static_cast<double>(t.phase2) * 6.28 / 4294967295.0;
    const double a2 = static_cast<double>(t.ampl2) / 100.0;

    const double xL = (std::sin(theta2) * a2 + s1) * 16000.0;
    dspfill::StoreSample(out, FirStep(st.coef1, st.dline1, kFilterTaps, xL, st.rdpos));
    const double xR = (std::cos(theta2) * a2 + c1) * 16000.0;
    dspfill::StoreSample(out + 2, FirStep(st.coef2, st.dline2, kFilterTaps, xR, st.rdpos));
    out += 4;

    t.phase1 += static_cast<std::uint32_t>(t.freq1) * 89478u;
    t.phase2 += static_cast<std::uint32_t>(t.freq2) * 89478u;
  }
  return true;
}

}  // namespace iqtone::dsp

constinit ToneState& toneState = iqtone::dsp::processSynth.Tones();
constinit double (&coef1)[kFilterCapacity] = iqtone::dsp::processSynth.State().coef1;
constinit double (&coef2)[kFilterCapacity] = iqtone::dsp::processSynth.State().coef2;
constinit double (&dline1)[kFilterCapacity] = iqtone::dsp::processSynth.State().dline1;
constinit double (&dline2)[kFilterCapacity] = iqtone::dsp::processSynth.State().dline2;
constinit std::int32_t& rdpos = iqtone::dsp::processSynth.State().rdpos;

bool FillTwoToneBuffer(std::uint8_t* Buffer, std::int32_t& Size) {
  return iqtone::dsp::processSynth.Fill(Buffer, Size);
}

bool FillTwoToneBufferReference(std::uint8_t* Buffer, std::int32_t& Size) {
  return iqtone::dsp::processSynth.FillReference(Buffer, Size);
}
