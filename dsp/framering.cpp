#include "dsp/framering.h"

#include <algorithm>
#include <cstring>

namespace iqtone::dsp {

namespace {

// Half the history: 0.68 s at 384000 frames/s with the bench's ring, far more than a
// display's 50 ms between looks.
std::size_t QueueFramesFor(std::size_t capacity) { return std::max<std::size_t>(capacity / 2, 1); }

// Copies count items of bpf bytes into (or out of) a ring of n items at index at.
void CopyIn(std::uint8_t* ring, std::size_t n, std::size_t at, const std::uint8_t* from,
            std::size_t count, std::size_t bpf) {
  const std::size_t first = std::min(count, n - at);
  std::memcpy(ring + at * bpf, from, first * bpf);
  std::memcpy(ring, from + first * bpf, (count - first) * bpf);
}

void CopyOut(const std::uint8_t* ring, std::size_t n, std::size_t at, std::uint8_t* to,
             std::size_t count, std::size_t bpf) {
  const std::size_t first = std::min(count, n - at);
  std::memcpy(to, ring + at * bpf, first * bpf);
  std::memcpy(to + first * bpf, ring, (count - first) * bpf);
}

}  // namespace

FrameRing::FrameRing(std::size_t capacity, int maxBytesPerFrame)
    : capacity_(capacity),
      maxBytesPerFrame_(static_cast<std::size_t>(maxBytesPerFrame)),
      bytesPerFrame_(maxBytesPerFrame),
      queueFrames_(QueueFramesFor(capacity)),
      queue_(queueFrames_ * maxBytesPerFrame_),
      bytes_(capacity * maxBytesPerFrame_) {}

void FrameRing::Restart(int bytesPerFrame) {
  bytesPerFrame_.store(std::min(bytesPerFrame, static_cast<int>(maxBytesPerFrame_)),
                       std::memory_order_relaxed);
  taken_.store(put_.load(std::memory_order_acquire), std::memory_order_release);
  stamps_.Clear();
  mark_.store(0, std::memory_order_relaxed);
  droppedSeen_ = dropped_.load(std::memory_order_acquire);
  head_ = 0;
  written_ = 0;
  continuousFrom_ = 0;
}

void FrameRing::Write(const std::uint8_t* frames, std::size_t count) {
  Drain();
  Keep(frames, count);
}

void FrameRing::Push(const std::uint8_t* frames, std::size_t count) noexcept {
  const std::size_t bpf = static_cast<std::size_t>(BytesPerFrame());
  const std::uint64_t put = put_.load(std::memory_order_relaxed);
  const std::uint64_t taken = taken_.load(std::memory_order_acquire);
  if (count > queueFrames_ - (put - taken)) {
    dropped_.fetch_add(1, std::memory_order_release);
    return;
  }
  CopyIn(queue_.data(), queueFrames_, put % queueFrames_, frames, count, bpf);
  stamps_.Note(put, count, FrameStamps::NowNs());
  put_.store(put + count, std::memory_order_release);
}

void FrameRing::Keep(const std::uint8_t* frames, std::size_t count) const {
  const std::size_t bpf = static_cast<std::size_t>(BytesPerFrame());
  written_ += count;
  if (count > capacity_) {
    // Only the newest capacity frames can be kept.
    frames += (count - capacity_) * bpf;
    count = capacity_;
  }
  CopyIn(bytes_.data(), capacity_, head_, frames, count, bpf);
  head_ = (head_ + count) % capacity_;
}

void FrameRing::Drain() const {
  const std::uint64_t dropped = dropped_.load(std::memory_order_acquire);
  const std::uint64_t put = put_.load(std::memory_order_acquire);
  std::uint64_t taken = taken_.load(std::memory_order_relaxed);
  const std::size_t bpf = static_cast<std::size_t>(BytesPerFrame());
  while (taken < put) {
    const std::size_t at = taken % queueFrames_;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(put - taken, queueFrames_ - at));
    Keep(queue_.data() + at * bpf, n);
    taken += n;
  }
  taken_.store(taken, std::memory_order_release);
  if (dropped != droppedSeen_) {
    // Frames are missing somewhere among those just kept: only what comes next joins on.
    droppedSeen_ = dropped;
    continuousFrom_ = written_;
  }
}

std::uint64_t FrameRing::Written() const {
  Drain();
  return written_;
}

void FrameRing::Stamps(std::vector<FrameStamp>& out) const {
  Drain();
  stamps_.Read(out);
  // Every queued frame is kept by now, so queue and history advance together from here back to
  // the last Restart (or the window's own writes, which the bench's pushes do not overlap).
  const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
  std::size_t kept = 0;
  for (const FrameStamp& s : out) {
    if (s.first + written_ < taken) continue;  // from before a Restart
    out[kept] = s;
    out[kept++].first = s.first + written_ - taken;
  }
  out.resize(kept);
}

std::optional<std::uint64_t> FrameRing::LastMark() const {
  Drain();
  const std::uint64_t mark = mark_.load(std::memory_order_acquire);
  const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
  if (mark == 0 || mark - 1 + written_ < taken) return std::nullopt;
  return mark - 1 + written_ - taken;
}

bool FrameRing::Latest(std::size_t count, std::uint8_t* out, std::uint64_t* end) const {
  Drain();
  if (end != nullptr) *end = written_;
  if (count > capacity_ || written_ - continuousFrom_ < count) return false;
  const std::size_t bpf = static_cast<std::size_t>(BytesPerFrame());
  const std::size_t start = (head_ + capacity_ - count) % capacity_;
  CopyOut(bytes_.data(), capacity_, start, out, count, bpf);
  return true;
}

}  // namespace iqtone::dsp
