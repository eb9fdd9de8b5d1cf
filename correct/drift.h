// Two clocks in one stream: frames arrive at the input device's pace and leave at the output
// device's. The follower estimates the difference of the clocks from the slope of the frames
// waiting between them over a long window and resamples what leaves by that much, so it is taken
// up without a gap. What the start leaves in the ring (the devices' periods meet at any phase) is
// a level, not a slope: it is kept as latency, never resampled away, so on one clock the ratio
// stays exactly one.
//
// Both run on the output device's audio thread: plain arithmetic, nothing allocated.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "correct/framering.h"

namespace iqtone::correct {

// The fill as if the input's frames came one by one rather than a period at once: the frames of
// the last delivery counted in as the time since it lets them have arrived. Without this the
// fill seen at each pull jumps by a whole period whenever the two devices' periods slide past
// each other, a staircase whose fitted slope wobbles by tens of ppm over a minute.
inline double ArrivalFill(double fill, double lastDelivery, double secondsSince, double rate) {
  return fill - std::max(0.0, lastDelivery - secondsSince * rate);
}

class DriftFollower {
 public:
  explicit DriftFollower(std::int32_t rate) : rate_(rate) {}
  // After a pull of `frames` frames, with `fill` frames waiting before it and `target` the frames
  // the ring was primed with: the ratio of frames taken to frames given for the next pull.
  double update(double fill, double target, std::size_t frames);
  double ratio() const { return ratio_; }
  // How much faster the input's clock runs than the output's, in parts per million, as
  // estimated from the fill's slope: 0 until a difference is told apart from the devices'
  // period jitter.
  double driftPpm() const { return drift_ * 1e6; }
  // Starts the fill's estimate again (at the start and after a gap); the drift found is kept.
  void reset(double fill);

 private:
  void forget(double dt);
  void recentre();
  double slope() const;  // of the fill the clocks alone would leave, frames per second
  double fillNow() const;
  double wander() const;
  void settle(double fill, double dt);
  void follow(double target);
  double back() const;

  std::int32_t rate_;
  // Where the fill settled after the start: whatever the devices' periods left there is latency,
  // not drift, and is kept rather than resampled away.
  double reference_ = 0, settleSum_ = 0, settleTime_ = 0;
  bool settled_ = false;
  // The fill plus the frames the resampler took beyond one per frame given: what the clocks alone
  // would leave, fitted by least squares against time (seconds since the fit began).
  double t_ = 0, span_ = 0, taken_ = 0;
  double s0_ = 0, st_ = 0, stt_ = 0, sf_ = 0, stf_ = 0;
  double smooth_ = 0, sff_ = 0;  // the averaged fill, and its squared distance from the line
  double drift_ = 0;             // the estimate in use, a fraction
  bool following_ = false;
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
