// What the live calibration plays: one clip at a time (the stimulus, then the check tones), handed
// from the owner's thread to the device's audio thread without a lock, and silence around them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/stream.h"

namespace iqtone::calibrate {

class Player final : public audio::StreamCallback {
 public:
  explicit Player(int bytesPerFrame) : bytesPerFrame_(static_cast<std::size_t>(bytesPerFrame)) {}

  // Owner's thread, once the clip before is finished: plays clip (whole frames) from the next
  // frame the device pulls. The clip stays alive and unchanged until Finished() or the close.
  void Play(const std::vector<std::uint8_t>* clip);
  // The clip last handed over has been pulled to its end.
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // Frames pulled since the open, silence included, and the one of them that began the clip
  // last handed over (valid once it has begun: at the latest when Finished()).
  std::uint64_t Pulled() const { return pulled_.load(std::memory_order_acquire); }
  std::uint64_t ClipStart() const { return clipStart_.load(std::memory_order_acquire); }

  std::size_t pull(std::uint8_t* out, std::size_t frames) noexcept override;

 private:
  const std::size_t bytesPerFrame_;
  std::atomic<const std::vector<std::uint8_t>*> pending_{nullptr};
  std::atomic<bool> finished_{true};
  std::atomic<std::uint64_t> pulled_{0};
  std::atomic<std::uint64_t> clipStart_{0};
  // The audio thread's own.
  const std::vector<std::uint8_t>* clip_ = nullptr;
  std::size_t at_ = 0;  // bytes of clip_ played
};

}  // namespace iqtone::calibrate
