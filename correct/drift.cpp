#include "correct/drift.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

bool DriftResampler::next(FrameRing& ring, float* frame) {
  if (stageAt_ == stageLength_) {
    stageLength_ = ring.read(stage_, kStage);
    stageAt_ = 0;
    if (stageLength_ == 0) return false;
  }
  frame[0] = stage_[2 * stageAt_];
  frame[1] = stage_[2 * stageAt_ + 1];
  ++stageAt_;
  return true;
}

std::size_t DriftResampler::pull(FrameRing& ring, float* out, std::size_t frames, double step) {
  std::size_t written = 0;
  while (written < frames) {
    while (phase_ >= 1.0) {
      float frame[2];
      if (!next(ring, frame)) return written;
      std::memmove(history_, history_ + 2, 6 * sizeof(float));
      history_[6] = frame[0];
      history_[7] = frame[1];
      phase_ -= 1.0;
    }
    const float t = static_cast<float>(phase_);
    for (int c = 0; c < 2; ++c) {
      const float a = history_[c], b = history_[2 + c], d = history_[4 + c], e = history_[6 + c];
      out[2 * written + c] =
          b + 0.5f * t *
                  (d - a + t * (2.0f * a - 5.0f * b + 4.0f * d - e + t * (3.0f * (b - d) + e - a)));
    }
    ++written;
    phase_ += step;
  }
  return written;
}

void DriftResampler::reset() {
  std::fill(std::begin(history_), std::end(history_), 0.0f);
  phase_ = 0;
}

}  // namespace iqtone::correct
