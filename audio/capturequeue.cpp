/*
 * Copies device frames into a byte ring and publishes them by advancing tail_; the reader frees
 * room by advancing head_. Both counters run on past the capacity, so their difference is the fill
 * level.
 */
#include "audio/capturequeue.h"

#include <algorithm>
#include <cstring>

namespace iqtone::audio {

CaptureQueue::CaptureQueue(std::size_t capacityFrames, int bytesPerFrame)
    : capacity_(std::max<std::size_t>(capacityFrames, 1)),
      bytesPerFrame_(static_cast<std::size_t>(bytesPerFrame)),
      bytes_(capacity_ * bytesPerFrame_) {}

void CaptureQueue::push(const std::uint8_t* in, std::size_t frames,
                        std::uint64_t lostBefore) noexcept {
  if (lostBefore > 0) lostByDevice_.fetch_add(lostBefore, std::memory_order_relaxed);
  received_.fetch_add(frames, std::memory_order_relaxed);
  std::uint64_t tail = tail_.load(std::memory_order_relaxed);
  const std::uint64_t head = head_.load(std::memory_order_acquire);
  const std::size_t room = capacity_ - static_cast<std::size_t>(tail - head);
  const std::size_t fits = std::min(frames, room);
  if (fits < frames) overflowed_.fetch_add(frames - fits, std::memory_order_relaxed);
  if (lostBefore > 0) lastGap_.store(tail, std::memory_order_release);
  if (fits > 0) stamps_.Note(tail, fits, dsp::FrameStamps::NowNs());
  std::size_t done = 0;
  // With capacity 8, head 10 and tail 14, five frames offered leave four to copy: slots 6 and 7,
  // then 0 and 1.
  while (done < fits) {
    const std::size_t at = static_cast<std::size_t>(tail % capacity_);
    const std::size_t run = std::min(fits - done, capacity_ - at);
    std::memcpy(bytes_.data() + at * bytesPerFrame_, in + done * bytesPerFrame_,
                run * bytesPerFrame_);
    done += run;
    tail += run;
  }
  // Dropped frames would have followed those that fitted, so this gap lies at the new tail, not
  // the old.
  if (fits < frames) lastGap_.store(tail, std::memory_order_release);
  // Released last, so a reader that acquires this tail also sees the copied bytes.
  tail_.store(tail, std::memory_order_release);
}

void CaptureQueue::Reset() {
  head_.store(0);
  tail_.store(0);
  lostByDevice_.store(0);
  overflowed_.store(0);
  received_.store(0);
  stamps_.Clear();
  lastGap_.store(0);
}

}  // namespace iqtone::audio
