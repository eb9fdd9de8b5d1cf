#include "correct/drift.h"

#include <algorithm>
#include <cmath>

namespace iqtone::correct {

namespace {

// A critically damped loop, the error settling in about ten seconds: slow enough that the
// ratio barely moves with the jitter of the devices' periods (the fill is averaged over a second
// first), fast enough that a clock some hundred ppm off is caught before the ring runs dry.
constexpr double kProportional = 0.2;                              // per second
constexpr double kIntegral = kProportional * kProportional / 4.0;  // per second squared
constexpr double kMaxOffset = 2e-3;  // no card's clock is that far off; a jump is not followed
constexpr double kAverageSeconds = 1.0;

}  // namespace

double DriftFollower::update(double fill, double target, std::size_t frames) {
  const double dt = static_cast<double>(frames) / rate_;
  if (fill_ < 0) fill_ = fill;
  fill_ += (fill - fill_) * std::min(1.0, dt / kAverageSeconds);
  const double error = (fill_ - target) / rate_;
  const double wanted = kProportional * error + kIntegral * (integral_ + error * dt);
  // The integral stands still while the ratio is held at its limit, so it does not wind up.
  if (std::abs(wanted) < kMaxOffset) integral_ += error * dt;
  ratio_ = 1.0 + std::clamp(kProportional * error + kIntegral * integral_, -kMaxOffset, kMaxOffset);
  return ratio_;
}

double DriftFollower::driftPpm() const { return kIntegral * integral_ * 1e6; }

void DriftFollower::reset(double fill) {
  fill_ = fill;
  ratio_ = 1.0 + kIntegral * integral_;  // the clocks' difference stays what it was
}

bool DriftResampler::refill(FrameRing& ring) {
  stageLength_ = ring.read(stage_, kStage);
  stageAt_ = 0;
  return stageLength_ > 0;
}

// The four frames and the phase are kept in locals for the whole pull and written back once: at
// 192000 Hz this runs for every frame, and going through memory for each step cost as much as the
// filter's own arithmetic.
std::size_t DriftResampler::pull(FrameRing& ring, float* out, std::size_t frames, double step) {
  float l0 = history_[0], l1 = history_[2], l2 = history_[4], l3 = history_[6];
  float r0 = history_[1], r1 = history_[3], r2 = history_[5], r3 = history_[7];
  double phase = phase_;
  std::size_t written = 0;
  const auto cubic = [](float a, float b, float d, float e, float t) {
    return b +
           0.5f * t *
               (d - a + t * (2.0f * a - 5.0f * b + 4.0f * d - e + t * (3.0f * (b - d) + e - a)));
  };
  bool dry = false;
  while (written < frames) {
    while (phase >= 1.0 && !dry) {
      if (stageAt_ == stageLength_ && !refill(ring)) {
        dry = true;
        break;
      }
      l0 = l1, l1 = l2, l2 = l3, l3 = stage_[2 * stageAt_];
      r0 = r1, r1 = r2, r2 = r3, r3 = stage_[2 * stageAt_ + 1];
      ++stageAt_;
      phase -= 1.0;
    }
    if (dry) break;
    const auto t = static_cast<float>(phase);
    out[2 * written] = cubic(l0, l1, l2, l3, t);
    out[2 * written + 1] = cubic(r0, r1, r2, r3, t);
    ++written;
    phase += step;
  }
  history_[0] = l0, history_[2] = l1, history_[4] = l2, history_[6] = l3;
  history_[1] = r0, history_[3] = r1, history_[5] = r2, history_[7] = r3;
  phase_ = phase;
  return written;
}

void DriftResampler::reset() {
  std::fill(std::begin(history_), std::end(history_), 0.0f);
  phase_ = 0;
}

}  // namespace iqtone::correct
