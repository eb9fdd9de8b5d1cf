/*
 * Feeds the device one clip at a time: Play() publishes a pointer, and the next pull() takes it
 * and copies its bytes over as many calls as it needs, filling the rest with zeros.
 */
#include "loopcal/player.h"

#include <algorithm>
#include <cstring>

namespace iqtone::calibrate {

void Player::Play(const std::vector<std::uint8_t>* clip) {
  // Cleared before the pointer is published, so this store cannot overwrite the true that pull()
  // sets for a very short clip.
  finished_.store(false, std::memory_order_relaxed);
  pending_.store(clip, std::memory_order_release);
}

std::size_t Player::pull(std::uint8_t* out, std::size_t frames) noexcept {
  const std::uint64_t pulled = pulled_.load(std::memory_order_relaxed);
  if (const auto* next = pending_.exchange(nullptr, std::memory_order_acquire)) {
    clip_ = next;
    at_ = 0;
    clipStart_.store(pulled, std::memory_order_release);
  }
  const std::size_t want = frames * bytesPerFrame_;
  std::size_t copied = 0;
  if (clip_ != nullptr) {
    copied = std::min(want, clip_->size() - at_);
    std::memcpy(out, clip_->data() + at_, copied);
    at_ += copied;
    if (at_ == clip_->size()) {
      clip_ = nullptr;
      finished_.store(true, std::memory_order_release);
    }
  }
  // Zero bytes are silence in every encoding the calibration plays.
  std::memset(out + copied, 0, want - copied);
  pulled_.store(pulled + frames, std::memory_order_release);
  return frames;
}

}  // namespace iqtone::calibrate
