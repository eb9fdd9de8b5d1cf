// A lock-free ring of stereo float frames between one producer thread and one consumer thread
// (the input device's callback and the output device's): no allocation after construction, no
// locks, so both sides may run on audio threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <vector>

namespace iqtone::correct {

class FrameRing {
 public:
  // Room for at least `frames` frames.
  explicit FrameRing(std::size_t frames) {
    while (size_ < frames) size_ *= 2;
    data_.assign(2 * size_, 0.0f);
  }

  std::size_t capacity() const { return size_; }
  // Frames waiting; exact for the consumer, a lower bound for the producer.
  std::size_t available() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }

  // Producer: appends up to `frames` frames, returns how many fitted.
  std::size_t write(const float* in, std::size_t frames) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t room = size_ - (tail - head_.load(std::memory_order_acquire));
    const std::size_t n = std::min(frames, room);
    copyIn(in, n, tail);
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }
  // Consumer: drops up to `frames` of the oldest frames, returns how many.
  std::size_t skip(std::size_t frames) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(frames, tail_.load(std::memory_order_acquire) - head);
    head_.store(head + n, std::memory_order_release);
    return n;
  }
  // Consumer: takes up to `frames` frames, returns how many.
  std::size_t read(float* out, std::size_t frames) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(frames, tail_.load(std::memory_order_acquire) - head);
    copyOut(out, n, head);
    head_.store(head + n, std::memory_order_release);
    return n;
  }

 private:
  void copyIn(const float* from, std::size_t n, std::size_t at) {
    const std::size_t start = at & (size_ - 1);
    const std::size_t first = std::min(n, size_ - start);
    std::memcpy(data_.data() + 2 * start, from, 2 * first * sizeof(float));
    std::memcpy(data_.data(), from + 2 * first, 2 * (n - first) * sizeof(float));
  }
  void copyOut(float* to, std::size_t n, std::size_t at) const {
    const std::size_t start = at & (size_ - 1);
    const std::size_t first = std::min(n, size_ - start);
    std::memcpy(to, data_.data() + 2 * start, 2 * first * sizeof(float));
    std::memcpy(to + 2 * first, data_.data(), 2 * (n - first) * sizeof(float));
  }

  std::size_t size_ = 1;
  std::vector<float> data_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace iqtone::correct
