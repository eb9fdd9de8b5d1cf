// A small, independent I/Q test-signal generator: complex tones from their formulas in long
// double, a known imbalance applied to the right channel, quantised to the stream's format.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "measure/iq_block.h"

namespace measuretest {

struct GenTone {
  long double freqHz = 1000;
  long double levelDbfs = -6;  // amplitude of each channel before the imbalance
  long double phaseRad = 0;
};

// Applied to the right channel only, as iqtone-render's precise options do: a tone of
// frequency f comes out as left = A sin(psi), right = g A cos(psi + phi + 2 pi f tau).
struct GenImbalance {
  long double gainDb = 0;
  long double phaseDeg = 0;
  long double skewUs = 0;
};

struct GenSignal {
  std::int32_t rate = 48000;
  iqtone::measure::SampleFormat format = iqtone::measure::SampleFormat::kF32;
  std::int64_t frames = 48000;
  std::vector<GenTone> tones;
  GenImbalance imbalance;
  // White complex noise added before quantisation, in dBFS per Hz (a full-scale tone is 0 dBFS);
  // below -300 there is none. Deterministic for a given seed.
  long double noiseDbfsPerHz = -400;
  std::uint64_t noiseSeed = 1;
};

// Interleaved frames, left then right, little-endian.
std::vector<std::uint8_t> Generate(const GenSignal& s);

// The complex amplitudes the formulas give at +f (the tone) and at -f (its image) for a tone
// through the imbalance, referred to the same time origin.
std::complex<long double> ToneAmplitude(const GenTone& t, const GenImbalance& im);
std::complex<long double> ImageAmplitude(const GenTone& t, const GenImbalance& im);

long double DbOf(long double amplitude);

}  // namespace measuretest
