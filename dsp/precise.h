// The precise two-tone synthesizer: the same I/Q convention as the classic stream (sines left,
// cosines right, so a positive frequency has the right channel a quarter period ahead), made
// exact where the classic one is approximate: a full turn is 2 pi, the phases are kept with
// 64 bits or more, frequencies are real numbers, the right channel's time shift is applied as a
// phase shift of 2 pi f tau per tone (no filter), and the right channel can be trimmed in gain
// and phase. Any of the usual rates, four sample formats, optional deterministic TPDF dither.
// Plain C++ with no toolkit; one object per stream, so several can run side by side.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/sampleformat.h"

namespace iqtone::dsp {

// The rates the precise mode runs at.
inline constexpr std::int32_t kPreciseRates[] = {44100,  48000,  88200,  96000,
                                                 176400, 192000, 352800, 384000};
bool IsPreciseRate(std::int32_t rate);

// Limits of the settings.
inline constexpr double kMinLevelDbfs = -150.0;  // a tone at or below this is silent
inline constexpr double kMaxDelayUs = 1000.0;    // either sign
inline constexpr double kMaxGainDb = 6.0;        // either sign
inline constexpr double kMaxPhaseDeg = 45.0;     // either sign
// Tones in one stream: tone1, tone2 and up to kMaxTones - 2 more.
inline constexpr int kMaxTones = 64;

// The level of a tone set in percent of the classic scale (100 % peaks at 16000 of 32768).
double PercentToDbfs(double percent);

struct PreciseTone {
  bool on = true;
  double freqHz = 0.0;  // -rate/2 .. +rate/2
  double levelDbfs = kMinLevelDbfs;
  // The tone's phase at the stream's first frame, in degrees (the left channel is
  // sin(2 pi f t + phase)). A change while playing ramps like a change of level.
  double phaseDeg = 0.0;
};

// A correction of the right channel that depends on frequency (a measured card's or radio's
// response taken out): the complex factor the right channel of a tone at freqHz is multiplied
// by, on top of the gain, delay and phase trims. At is called when settings are taken, never
// while samples are made.
class RightChannelCorrection {
 public:
  virtual ~RightChannelCorrection() = default;
  virtual std::complex<double> At(double freqHz) const = 0;
};

struct PreciseSettings {
  std::int32_t rate = 48000;
  SampleFormat format = SampleFormat::kS16;
  PreciseTone tone1;
  PreciseTone tone2;
  // Further tones, played like the first two (a multitone); those past kMaxTones - 2 are
  // ignored.
  std::vector<PreciseTone> moreTones;
  double delayUs = 0.0;   // right channel advanced by this time (negative: delayed)
  double gainDb = 0.0;    // right channel's gain against the left
  double phaseDeg = 0.0;  // right channel's extra phase (positive: further ahead)
  // Applied to every tone at its own frequency; none when null.
  std::shared_ptr<const RightChannelCorrection> correction;
  bool swap = false;    // the two channels exchanged at the output
  bool dither = false;  // TPDF dither of one step of the integer formats; ignored for f32
  std::uint64_t ditherSeed = 1;
};

// s with every value held to its limits, as the synthesizer takes it.
PreciseSettings HeldToLimits(PreciseSettings s);

class PreciseSynth {
 public:
  // Designs the stream for s; phases start at 0, so the first frame is that of time 0.
  explicit PreciseSynth(const PreciseSettings& s);
  ~PreciseSynth();
  PreciseSynth(const PreciseSynth&) = delete;
  PreciseSynth& operator=(const PreciseSynth&) = delete;

  // Takes new settings for the frames that follow. A change of frequency keeps the phase
  // continuous; a change of level, delay, gain or phase ramps over a few milliseconds (5 ms, and
  // so does swap). A change of rate or format starts afresh (as Reset). Out-of-range values are
  // held at their limits (a rate not in kPreciseRates: the nearest one).
  void Update(const PreciseSettings& s);
  // Update without copying: s's contents are swapped in and s gets the settings they replace,
  // so neither allocates nor frees memory (nor drops the last reference to a correction); for
  // the audio thread, which hands s back to be released elsewhere.
  void Exchange(PreciseSettings& s);
  const PreciseSettings& Settings() const;

  // Writes frames interleaved frames at out (no alignment needed) and moves the stream on.
  void Fill(std::uint8_t* out, std::size_t frames);

  // Phases back to 0, ramps finished, dither generator reseeded, clip count cleared.
  void Reset();

  // Samples held at full scale since the object was made or last reset (or since the count was
  // last taken). The integer formats saturate, never wrap; f32 is held to -1..1 as well.
  std::uint64_t ClippedSamples() const;
  std::uint64_t TakeClippedSamples();

  int BytesPerFrame() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace iqtone::dsp
