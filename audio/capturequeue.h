// The frames of a live input on their way from the device's audio thread to the thread that reads
// them: a ring of bytes allocated once, one producer (the data callback) and one consumer. Each
// stretch queued is time-stamped as it arrives, numbered as the consumer receives the frames.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/stream.h"
#include "dsp/framestamps.h"

namespace iqtone::audio {

class CaptureQueue final : public StreamCallback {
 public:
  // Room for capacityFrames frames of bytesPerFrame bytes.
  CaptureQueue(std::size_t capacityFrames, int bytesPerFrame);

  // The device's audio thread: copies what fits. Frames that find the ring full are dropped and
  // counted, as are the frames the device says it lost.
  void push(const std::uint8_t* in, std::size_t frames, std::uint64_t lostBefore) noexcept override;

  // The reading thread: hands every frame queued so far, in order, to take(bytes, frames), in at
  // most two stretches; returns how many frames it handed on.
  template <class Take>
  std::size_t Drain(Take&& take) {
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    std::uint64_t head = head_.load(std::memory_order_relaxed);
    const auto count = static_cast<std::size_t>(tail - head);
    while (head < tail) {
      const std::size_t at = static_cast<std::size_t>(head % capacity_);
      const std::size_t run = std::min(static_cast<std::size_t>(tail - head), capacity_ - at);
      take(bytes_.data() + at * bytesPerFrame_, run);
      head += run;
    }
    head_.store(head, std::memory_order_release);
    return count;
  }

  // Frames the device lost, frames dropped for want of room, frames taken in; any thread.
  std::uint64_t LostByDevice() const { return lostByDevice_.load(std::memory_order_relaxed); }
  std::uint64_t Overflowed() const { return overflowed_.load(std::memory_order_relaxed); }
  std::uint64_t Received() const { return received_.load(std::memory_order_relaxed); }

  // When the newest stretches arrived: frame numbers count the frames Drain has handed on or
  // will, from 0 at the last Reset.
  const dsp::FrameStamps& Stamps() const { return stamps_; }
  // The number (as Stamps numbers them) of the first frame queued after the last frames lost,
  // by the device or for want of room; 0 when none were.
  std::uint64_t LastGap() const { return lastGap_.load(std::memory_order_acquire); }

  // Empties the ring and the counts; only while no push can run.
  void Reset();

 private:
  std::size_t capacity_;
  std::size_t bytesPerFrame_;
  std::vector<std::uint8_t> bytes_;
  alignas(64) std::atomic<std::uint64_t> head_{0};
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  std::atomic<std::uint64_t> lostByDevice_{0};
  std::atomic<std::uint64_t> overflowed_{0};
  std::atomic<std::uint64_t> received_{0};
  dsp::FrameStamps stamps_;
  std::atomic<std::uint64_t> lastGap_{0};
};

}  // namespace iqtone::audio
