// Two clocks in one stream: frames arrive at the input device's pace and leave at the output
// device's. The follower keeps the frames waiting between them at a target by resampling what
// leaves by a ratio within a few hundred parts per million of one, so the difference of the
// clocks is taken up without a gap; the ratio's steady part is the drift between them.
//
// Both run on the output device's audio thread: plain arithmetic, nothing allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "correct/framering.h"

namespace iqtone::correct {

class DriftFollower {
 public:
  explicit DriftFollower(std::int32_t rate) : rate_(rate) {}
  // After a pull of `frames` frames, with `fill` frames waiting against `target`: the ratio of
  // frames taken to frames given for the next pull.
  double update(double fill, double target, std::size_t frames);
  double ratio() const { return ratio_; }
  // The steady part of the ratio: how much faster the input's clock runs than the output's, in
  // parts per million.
  double driftPpm() const;
  // Starts again from nothing (after a gap).
  void reset(double fill);

 private:
  std::int32_t rate_;
  double fill_ = -1;     // the frames waiting, averaged over about a second
  double integral_ = 0;  // of the error in seconds, over seconds
  double ratio_ = 1;
};

// Cubic (Catmull-Rom) interpolation of stereo frames taken from a ring at a step that may change
// from pull to pull; the same real weights on both channels, so it makes no image.
class DriftResampler {
 public:
  // Up to `frames` frames at out, taking from the ring at `step` input frames per output frame;
  // fewer when the ring runs dry.
  std::size_t pull(FrameRing& ring, float* out, std::size_t frames, double step);
  // Frames taken from the ring and not yet used up.
  std::size_t held() const { return stageLength_ - stageAt_; }
  void reset();

 private:
  bool refill(FrameRing& ring);

  static constexpr std::size_t kStage = 256;
  float history_[8] = {};  // four frames, the oldest first; the output lies between the middle two
  double phase_ = 0;       // where the output lies between them, [0, 1) when ready
  float stage_[2 * kStage] = {};
  std::size_t stageAt_ = 0, stageLength_ = 0;
};

}  // namespace iqtone::correct
