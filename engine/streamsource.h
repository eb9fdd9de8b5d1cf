// Where the generator's buffers come from: the classic synthesizer (the process-wide stream of
// dsp/synth.h, 48000 frames/s, s16) or a precise one (dsp/precise.h) at its own rate and format.
// The window's fill handler asks this object, whichever plays.
//
// A switch from one to the other while the same rate and format go on playing crossfades over a
// few milliseconds inside the next buffer, so the stream goes on without a gap and without a
// step. After a switch that changes the rate or the format the device has to be opened anew; the
// new stream then fades in from silence. Before the first fill nothing is faded: a stream set up
// from a fresh start is the synthesizer's own from its first frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/precise.h"

namespace iqtone::dsp {
class FrameRing;
}  // namespace iqtone::dsp

namespace iqtone::engine {

// The classic stream's layout.
inline constexpr std::int32_t kClassicRate = 48000;
inline constexpr dsp::SampleFormat kClassicFormat = dsp::SampleFormat::kS16;

class StreamSource {
 public:
  StreamSource();
  ~StreamSource();
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;

  // The fill handler's contract: fills Size bytes (whole frames of the current layout; a partial
  // frame at the end is left out of Size) and returns true. In the classic mode with no switch
  // under way this is FillTwoToneBuffer itself.
  bool Fill(std::uint8_t* Buffer, std::int32_t& Size);

  // Plays the classic stream from the next fill on.
  void UseClassic();
  // Plays the precise stream with s from the next fill on. While a precise stream of the same
  // rate and format plays, s is taken as its update (frequencies phase-continuous, levels and
  // correction ramped); otherwise a new precise stream starts.
  void UsePrecise(const dsp::PreciseSettings& s);

  // The precise stream with s is made elsewhere from now on (on the device's side): this source
  // keeps s as the settings in use and makes nothing until UseClassic or UsePrecise, which
  // then start without a crossfade when the layout stays (the other side fades its own stream
  // into this one's) and fade in from silence when it changes. Fill must not be called
  // meanwhile.
  void PlayElsewhere(const dsp::PreciseSettings& s);
  bool PlayedElsewhere() const { return elsewhere_; }

  bool Precise() const { return precise_; }
  // The precise stream's settings, as last given.
  const dsp::PreciseSettings& PreciseSettingsInUse() const { return settings_; }
  // The layout Fill writes now.
  std::int32_t Rate() const;
  dsp::SampleFormat Format() const;
  int BytesPerFrame() const;

  // Samples of the precise stream held at full scale since the count was last taken.
  std::uint64_t TakeClippedSamples();

  // Every frame Fill writes is copied into ring as well (null: none). The ring is restarted
  // whenever the layout changes.
  void SetTap(dsp::FrameRing* ring);

  // Length of a crossfade in frames at rate.
  static std::size_t FadeFrames(std::int32_t rate);

 private:
  enum class From { kSilence, kClassic, kPrecise };
  void StartFade(From from, bool sameLayout);
  // Back from PlayElsewhere to a stream made here.
  void ComeBack(bool sameLayout);
  void FillOld(std::uint8_t* out, std::size_t frames);
  void Mix(std::uint8_t* out, const std::uint8_t* old, std::size_t frames);

  bool precise_ = false;
  bool elsewhere_ = false;
  dsp::PreciseSettings settings_;
  std::unique_ptr<dsp::PreciseSynth> synth_;
  bool filledAny_ = false;
  From fadeFrom_ = From::kSilence;
  std::size_t fadeTotal_ = 0;
  std::size_t fadeLeft_ = 0;
  std::vector<std::uint8_t> scratch_;  // the fading stream, one fade's worth
  std::uint64_t clipped_ = 0;
  dsp::FrameRing* tap_ = nullptr;
};

}  // namespace iqtone::engine
