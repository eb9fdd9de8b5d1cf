// Frames a sound server dropped from a recording without saying so, found from the clock.
//
// PulseAudio and PipeWire both drop frames of a record stream whose reader falls behind by more
// than the server holds for it, and neither tells the client. What gives them away is time: a
// source delivers `rate` frames a second, so the frames that arrived plus those the server still
// holds should grow with the monotonic clock. Their shortfall against the clock (the offset) is
// a constant while nothing is lost; a drop raises it by the frames dropped, for good.
//
// What moves the offset without a loss, and how each is kept from being counted:
// - fragments and bursts: frames come in fragments, and after a pause PipeWire can hand over
//   more than a second's worth at once. Only the least offset of each one-second window is
//   used (the frames' lower envelope), and a rise counts only once it has lasted two windows
//   in a row, so frames that were merely late pull the offset back before they count;
// - the start of the stream, uncorking, a device resumed after a suspension: the clock starts
//   with the first frame recorded after Restart() (PulseAudio's null sink takes up to two
//   seconds to deliver its first), and the first window after that sets the offset's level;
// - a card's clock against the system's: up to +-200 ppm, 0.72 s over an hour. The level
//   follows a slow rise of up to 1000 ppm (five times that) and any fall at once;
// - jitter: the server's timing is exact to a fragment or a graph cycle (the offset wanders by
//   up to 10 ms on both test servers; a PipeWire graph may run cycles of 8192 frames, 170 ms at
//   48 kHz), which the lower envelope mostly takes out. A rise counts only above kStepSeconds:
//   50 ms, a few times what is left of that jitter in the envelope, and short enough that a gap
//   which spoils a measurement is seen.
// Frames ahead of the clock (a repeat, a faster clock) are followed, never counted as lost.
//
// Plain numbers in, no clock of its own: the stream feeds it its readings, a test a table.
#pragma once

#include <cstdint>

namespace iqtone::audio {

class ClockLoss {
 public:
  // A rise of the offset smaller than this is taken for jitter or drift.
  static constexpr double kStepSeconds = 0.05;
  static constexpr std::int64_t kWindowNs = 1000000000;
  // Windows after a (re)start that only set the level.
  static constexpr int kSettleWindows = 1;
  // Windows in a row a rise must last to count.
  static constexpr int kConfirmWindows = 2;
  // The fastest slow rise of the offset that is followed as drift.
  static constexpr double kDriftPpm = 1000;

  explicit ClockLoss(std::int32_t rate = 48000) : rate_(rate) {}

  // Forgets the level: the next reading begins anew (at the open, at a start after a pause, when
  // the device resumes after a suspension). The frames found lost so far stay counted.
  void Restart(std::int32_t rate);

  // One reading: by timeNs on the monotonic clock, `arrived` frames had come from the server and
  // `held` more had been recorded and were still on their way (both counted from the same
  // start, any start). Returns the frames newly found lost, nearly always 0.
  std::uint64_t Observe(std::int64_t timeNs, std::int64_t arrived, std::int64_t held) noexcept;

  std::uint64_t Lost() const { return lost_; }

 private:
  std::int64_t FramesIn(std::int64_t ns) const noexcept;
  std::uint64_t CloseWindow(std::int64_t timeNs) noexcept;

  std::int32_t rate_;
  std::uint64_t lost_ = 0;
  bool anchored_ = false;
  std::int64_t anchorNs_ = 0;
  std::int64_t anchorFrames_ = 0;
  bool windowOpen_ = false;
  std::int64_t windowStartNs_ = 0;
  std::int64_t windowMin_ = 0;
  std::int64_t lastCloseNs_ = 0;
  int windows_ = 0;
  std::int64_t level_ = 0;
  int pending_ = 0;
  std::int64_t pendingMin_ = 0;
};

}  // namespace iqtone::audio
