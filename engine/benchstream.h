// The test bench's precise stream as the device's audio thread plays it (a DirectSource): the
// synthesizer, made once, takes the settings the GUI publishes through a mailbox at the start of
// each pull, and the frames it makes go to the tap for the bench's display and the remote meter,
// time-stamped there, with the frame where each new setting (or the stream) began marked.
//
// Threads: Prime and the constructor on the GUI thread while the source is not being pulled;
// Publish and TakeClippedSamples on the GUI thread at any time; the DirectSource methods on the
// audio thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/directsource.h"
#include "dsp/precise.h"
#include "engine/settingsmailbox.h"

namespace iqtone::dsp {
class FrameRing;
}  // namespace iqtone::dsp

namespace iqtone::engine {

class BenchStream : public audio::DirectSource {
 public:
  // tap: where every frame played is copied (null: nowhere).
  explicit BenchStream(dsp::FrameRing* tap);

  // Starts the stream afresh with s (phases at 0, no ramp), for a hand-over or an open at a new
  // layout. Only while no device pulls this source.
  void Prime(const dsp::PreciseSettings& s);
  // Settings for the frames that follow, taken at the next pull (frequencies phase-continuous,
  // levels and correction ramped). The rate and format stay those of the last Prime.
  void Publish(const dsp::PreciseSettings& s) { mailbox_.Publish(s); }
  // Samples held at full scale since the count was last taken.
  std::uint64_t TakeClippedSamples() { return clipped_.exchange(0, std::memory_order_relaxed); }

  void takeOver(bool fromQueue) noexcept override;
  void handBack() noexcept override;
  bool needsQueue() const noexcept override;
  bool done() const noexcept override { return fade_ == Fade::kDone; }
  void pull(std::uint8_t* out, std::size_t frames) noexcept override;

 private:
  enum class Fade { kNone, kInFromSilence, kInFromQueue, kOut, kDone };
  void FadeIn(std::uint8_t* out, std::size_t frames, bool fromQueue) noexcept;
  void FadeOut(std::uint8_t* out, std::size_t frames) noexcept;

  SettingsMailbox mailbox_;
  dsp::PreciseSynth synth_;
  dsp::FrameRing* tap_;
  std::vector<std::uint8_t> scratch_;  // a fade's worth of the stream being faded
  Fade fade_ = Fade::kNone;
  std::size_t fadeTotal_ = 1;
  std::size_t fadeDone_ = 0;
  std::atomic<std::uint64_t> clipped_{0};
};

}  // namespace iqtone::engine
