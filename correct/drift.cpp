#include "correct/drift.h"

#include <algorithm>
#include <cmath>

namespace iqtone::correct {

namespace {

// The devices deliver and take whole periods, so the fill is a sawtooth as tall as their periods;
// a straight line fitted through it over T seconds tilts by about height times period over T
// squared. A slope is taken for drift only beyond that (and beyond a few ppm, which no pair of
// cards is closer than): on one clock the ratio stays exactly one.
constexpr double kSettleSeconds = 1.0;  // the fill's level is measured over this after the start
constexpr double kDeadPpm = 5.0;
constexpr double kJitter = 0.5;  // of the target squared over the rate: the sawtooth's tilt
// Seconds of fit before its slope is looked at: a server's wander can look like drift for
// some seconds (a ramp is a ramp), so until then only a level that moved far engages.
constexpr double kFirstLook = 15.0;
// A server may also let the fill wander slowly on one clock (PulseAudio's null sinks: a couple of
// hundred frames over some seconds); whatever its shape, a wander of RMS r tilts a line over T
// seconds by at most about kWander r / T. And a level that has moved by half the target from
// where it settled is taken for drift whatever the fit says, before the ring runs dry.
constexpr double kWander = 6.0;
constexpr double kLevelShare = 0.5;
constexpr double kSmoothSeconds = 0.5;
// The fit forgets with this time constant once it is that long, so a clock that wanders with
// temperature is followed; over a minute the sawtooth's tilt is far below a ppm.
constexpr double kWindowSeconds = 60.0;
// What the clocks left before the drift was found is brought back to the level, by at most
// half the drift (a little on nearly one clock): the ratio never moves by more than the clocks
// differ.
constexpr double kReturnSeconds = 8.0;
constexpr double kReturnCreep = 2e-6;
constexpr double kMaxOffset = 2e-3;  // no card's clock is that far off; a jump is not followed

}  // namespace

void DriftFollower::settle(double fill, double dt) {
  settleSum_ += fill * dt;
  settleTime_ += dt;
  if (settleTime_ >= kSettleSeconds) {
    reference_ = settleSum_ / settleTime_;
    settled_ = true;
  }
}

void DriftFollower::forget(double dt) {
  const double keep = std::exp(-dt / kWindowSeconds);
  s0_ *= keep, st_ *= keep, stt_ *= keep, sf_ *= keep, stf_ *= keep, sff_ *= keep;
}

// Keeps the times small, so the fit's sums do not lose their precision over a long run.
void DriftFollower::recentre() {
  const double c = t_;
  stt_ += -2 * c * st_ + c * c * s0_;
  st_ -= c * s0_;
  stf_ -= c * sf_;
  t_ = 0;
}

double DriftFollower::slope() const {
  const double d = s0_ * stt_ - st_ * st_;
  return d > 1e-12 * s0_ * s0_ ? (s0_ * stf_ - st_ * sf_) / d : 0.0;
}

// The RMS of the averaged fill about the fitted line, frames.
double DriftFollower::wander() const { return s0_ > 0 ? std::sqrt(sff_ / s0_) : 0.0; }

double DriftFollower::fillNow() const {
  if (s0_ <= 0) return reference_;
  const double meanT = st_ / s0_, meanF = sf_ / s0_;
  return meanF + slope() * (t_ - meanT) - taken_;
}

// Whether the fill's slope is drift, and how much.
void DriftFollower::follow(double target) {
  const double b = slope() / rate_;  // a fraction: frames per frame
  const double seen = std::min(span_, kWindowSeconds);
  const double jitter =
      std::max(kJitter * target * target / rate_ / (seen * seen), kWander * wander() / seen) /
      rate_;
  if (!following_ && ((span_ >= kFirstLook && std::abs(b) > kDeadPpm * 1e-6 + jitter) ||
                      std::abs(fillNow() - reference_) > kLevelShare * target))
    following_ = true;
  if (following_ && span_ >= kWindowSeconds && std::abs(b) < 0.5 * kDeadPpm * 1e-6)
    following_ = false;
  drift_ = following_ ? b : 0.0;
}

// What brings the fill the clocks left back to its level, a fraction.
double DriftFollower::back() const {
  if (!following_) return 0;
  const double error = (fillNow() - reference_) / rate_;  // seconds
  const double limit = std::max(0.5 * std::abs(drift_), kReturnCreep);
  return std::clamp(error / kReturnSeconds, -limit, limit);
}

double DriftFollower::update(double fill, double target, std::size_t frames) {
  const double dt = static_cast<double>(frames) / rate_;
  // The first second only sets the level: the servers' start (frames held back, then let go
  // at once) would tilt a line fitted through it.
  if (!settled_) {
    settle(fill, dt);
    taken_ += (ratio_ - 1.0) * static_cast<double>(frames);
    return ratio_;
  }
  const double clocks = fill + taken_;  // what a ratio of one would have left
  if (s0_ <= 0) smooth_ = clocks;
  if (span_ >= kWindowSeconds) forget(dt);
  s0_ += dt, st_ += dt * t_, stt_ += dt * t_ * t_, sf_ += dt * clocks, stf_ += dt * t_ * clocks;
  // The wander is measured on the fill averaged over half a second: the devices' own sawtooth,
  // fast, tilts the line far less than its size and is left to the first bound.
  smooth_ += (clocks - smooth_) * std::min(1.0, dt / kSmoothSeconds);
  {
    const double r = smooth_ - (sf_ / s0_ + slope() * (t_ - st_ / s0_));
    sff_ += dt * r * r;
  }
  taken_ += (ratio_ - 1.0) * static_cast<double>(frames);
  t_ += dt;
  span_ += dt;
  if (t_ > 1000) recentre();

  follow(target);
  ratio_ = 1.0 + std::clamp(drift_ + back(), -kMaxOffset, kMaxOffset);
  return ratio_;
}

void DriftFollower::reset(double fill) {
  s0_ = st_ = stt_ = sf_ = stf_ = sff_ = 0;
  t_ = span_ = taken_ = 0;
  settleSum_ = settleTime_ = 0;
  settled_ = false;
  reference_ = fill;
  ratio_ = 1.0 + drift_;  // the clocks' difference stays what it was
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
