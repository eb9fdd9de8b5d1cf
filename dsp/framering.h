// The latest frames of a stream, kept for a display: the stream's producer writes every frame it
// makes, the display copies out the newest ones when it draws.
//
// The display's thread (the consumer) owns the history. A producer on the same thread (the
// window's fill handler) writes into it directly (Write). A producer on another thread (the test
// bench's stream on the device's audio thread, which must never wait) pushes into a lock-free
// single-producer/single-consumer queue instead (Push), which the consumer's calls move into the
// history first. A push that finds the queue full (a consumer that has not looked for a long
// time) is dropped and counted: the history then joins on only after the gap. Only one of the
// two producers writes at a time, with a hand-over between them that orders the two (as a
// device's start or stop, or the atomic that gives a device its source, does).
//
// A push is time-stamped as it is made, and the producer may mark the frame where its stream
// changed (a new setting): the consumer reads both by the frames' place in the history, for
// timing frames through a loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dsp/framestamps.h"

namespace iqtone::dsp {

class FrameRing {
 public:
  // Room for capacity frames of up to maxBytesPerFrame bytes, allocated once here.
  FrameRing(std::size_t capacity, int maxBytesPerFrame);

  // Consumer, while no producer writes: frames of a new layout from now on (a new rate or sample
  // format); what was kept or still queued is dropped.
  void Restart(int bytesPerFrame);
  int BytesPerFrame() const { return bytesPerFrame_.load(std::memory_order_relaxed); }

  // Producer on the consumer's thread.
  void Write(const std::uint8_t* frames, std::size_t count);
  // Producer on another thread: never waits, never allocates. Notes the moment with the frames.
  void Push(const std::uint8_t* frames, std::size_t count) noexcept;
  // Producer on another thread: the stream changes with the next frame pushed.
  void Mark() noexcept {
    mark_.store(put_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // Consumer: frames kept since the last Restart (not capped at the capacity; dropped writes
  // left out).
  std::uint64_t Written() const;
  std::size_t Capacity() const { return capacity_; }
  // Consumer: copies the newest count frames, oldest first, to out; false (nothing copied) while
  // fewer than count are kept since the last Restart or gap. end: where Written() stood as they
  // were copied (the number after the last frame's).
  bool Latest(std::size_t count, std::uint8_t* out, std::uint64_t* end = nullptr) const;
  // Consumer: when the newest pushes were made, by the history's frame numbers (those of
  // Written()), oldest first; the last mark, by the same numbers. Neither reaches back past a
  // Restart.
  void Stamps(std::vector<FrameStamp>& out) const;
  std::optional<std::uint64_t> LastMark() const;
  // Consumer: pushes dropped because the queue was full, since the ring was made.
  std::uint64_t DroppedWrites() const { return dropped_.load(std::memory_order_acquire); }

 private:
  // Moves the queued frames into the history.
  void Drain() const;
  void Keep(const std::uint8_t* frames, std::size_t count) const;

  std::size_t capacity_;
  std::size_t maxBytesPerFrame_;
  std::atomic<int> bytesPerFrame_;

  // The queue: frames [taken_, put_) are in it, at their index modulo queueFrames_.
  std::size_t queueFrames_;
  std::vector<std::uint8_t> queue_;
  alignas(64) std::atomic<std::uint64_t> put_{0};            // the producer's
  alignas(64) mutable std::atomic<std::uint64_t> taken_{0};  // the consumer's
  std::atomic<std::uint64_t> dropped_{0};                    // counted by the producer, only grows
  std::atomic<std::uint64_t> mark_{0};                       // queue index + 1; 0: none
  FrameStamps stamps_;                                       // by queue index

  // The consumer's history.
  mutable std::vector<std::uint8_t> bytes_;
  mutable std::size_t head_ = 0;  // next frame to keep
  mutable std::uint64_t written_ = 0;
  mutable std::uint64_t continuousFrom_ = 0;  // frames before this one do not join on
  mutable std::uint64_t droppedSeen_ = 0;
};

}  // namespace iqtone::dsp
