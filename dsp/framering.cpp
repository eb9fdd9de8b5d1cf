#include "dsp/framering.h"

#include <algorithm>
#include <cstring>

namespace iqtone::dsp {

FrameRing::FrameRing(std::size_t capacity, int maxBytesPerFrame)
    : capacity_(capacity),
      bytesPerFrame_(maxBytesPerFrame),
      bytes_(capacity * static_cast<std::size_t>(maxBytesPerFrame)) {}

void FrameRing::Restart(int bytesPerFrame) {
  bytesPerFrame_ = std::min(bytesPerFrame, static_cast<int>(bytes_.size() / capacity_));
  head_ = 0;
  written_ = 0;
}

void FrameRing::Write(const std::uint8_t* frames, std::size_t count) {
  const std::size_t bpf = static_cast<std::size_t>(bytesPerFrame_);
  written_ += count;
  if (count > capacity_) {
    // Only the newest capacity frames can be kept.
    frames += (count - capacity_) * bpf;
    count = capacity_;
  }
  const std::size_t first = std::min(count, capacity_ - head_);
  std::memcpy(bytes_.data() + head_ * bpf, frames, first * bpf);
  std::memcpy(bytes_.data(), frames + first * bpf, (count - first) * bpf);
  head_ = (head_ + count) % capacity_;
}

bool FrameRing::Latest(std::size_t count, std::uint8_t* out) const {
  if (count > capacity_ || written_ < count) return false;
  const std::size_t bpf = static_cast<std::size_t>(bytesPerFrame_);
  const std::size_t start = (head_ + capacity_ - count) % capacity_;
  const std::size_t first = std::min(count, capacity_ - start);
  std::memcpy(out, bytes_.data() + start * bpf, first * bpf);
  std::memcpy(out + first * bpf, bytes_.data(), (count - first) * bpf);
  return true;
}

}  // namespace iqtone::dsp
