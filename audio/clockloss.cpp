#include "audio/clockloss.h"

#include <algorithm>
#include <cmath>

namespace iqtone::audio {

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;

}  // namespace

void ClockLoss::Restart(std::int32_t rate) {
  rate_ = rate;
  anchored_ = false;
  windowOpen_ = false;
  windows_ = 0;
  pending_ = 0;
}

std::int64_t ClockLoss::FramesIn(std::int64_t ns) const noexcept {
  // In two parts, so that days of nanoseconds times the rate do not overflow.
  return ns / kNsPerSecond * rate_ + ns % kNsPerSecond * rate_ / kNsPerSecond;
}

std::uint64_t ClockLoss::Observe(std::int64_t timeNs, std::int64_t arrived,
                                 std::int64_t held) noexcept {
  const std::int64_t frames = arrived + held;
  // Until the first frame is recorded (a source starting up, a stream being uncorked) there is
  // nothing to lose: the clock starts with the frames. The anchor itself opens no window: the
  // first frame came some time after it, up to a reading's interval, which would read as a
  // fall of the offset against everything after.
  if (!anchored_ || (windows_ == 0 && frames == anchorFrames_)) {
    anchored_ = true;
    anchorNs_ = timeNs;
    anchorFrames_ = frames;
    windowOpen_ = false;
    return 0;
  }
  // A reading older than the anchor (a reply to a request made before a restart) says nothing.
  if (timeNs < anchorNs_) return 0;
  const std::int64_t offset = FramesIn(timeNs - anchorNs_) - (frames - anchorFrames_);
  std::uint64_t found = 0;
  if (windowOpen_ && timeNs - windowStartNs_ < kWindowNs) {
    windowMin_ = std::min(windowMin_, offset);
    return 0;
  }
  if (windowOpen_) {
    found = CloseWindow(timeNs);
  } else {
    lastCloseNs_ = timeNs;
  }
  windowOpen_ = true;
  windowStartNs_ = timeNs;
  windowMin_ = offset;
  return found;
}

std::uint64_t ClockLoss::CloseWindow(std::int64_t timeNs) noexcept {
  const std::int64_t m = windowMin_;
  const std::int64_t sinceClose = timeNs - lastCloseNs_;
  lastCloseNs_ = timeNs;
  if (++windows_ <= kSettleWindows) {
    level_ = m;
    return 0;
  }
  const std::int64_t rise = m - level_;
  const auto step = static_cast<std::int64_t>(std::ceil(kStepSeconds * rate_));
  if (rise >= step) {
    pendingMin_ = pending_ == 0 ? m : std::min(pendingMin_, m);
    if (++pending_ < kConfirmWindows) return 0;
    pending_ = 0;
    const std::int64_t lost = pendingMin_ - level_;
    level_ = pendingMin_;
    lost_ += static_cast<std::uint64_t>(lost);
    return static_cast<std::uint64_t>(lost);
  }
  pending_ = 0;
  const auto drift = static_cast<std::int64_t>(
      std::ceil(kDriftPpm * 1e-6 * static_cast<double>(FramesIn(sinceClose))));
  level_ = rise < 0 ? m : level_ + std::min(rise, drift);
  return 0;
}

}  // namespace iqtone::audio
