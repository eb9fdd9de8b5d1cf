// When stretches of a stream were handed over, for measuring how long frames take through a
// loop: the thread that hands frames on (a device's audio thread: an output's pull, an input's
// push) notes each stretch with the moment it did so; another thread reads the newest notes.
// Noting never waits, allocates or fails: each slot is guarded by its own sequence number, and a
// reader that finds a slot being rewritten leaves it out.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace iqtone::dsp {

// Frames [first, first + frames) of a stream handed over at `ns` on the steady clock.
struct FrameStamp {
  std::uint64_t first = 0;
  std::uint64_t frames = 0;
  std::int64_t ns = 0;
};

class FrameStamps {
 public:
  // About 1.3 s of 20 ms stretches: enough for an average, small enough to copy often.
  static constexpr std::size_t kSlots = 64;

  static std::int64_t NowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // The producer.
  void Note(std::uint64_t first, std::uint64_t frames, std::int64_t ns) noexcept;
  // Any other thread: the newest notes, oldest first, into out (cleared first).
  void Read(std::vector<FrameStamp>& out) const;
  // Only while the producer is not noting: forgets every note.
  void Clear() noexcept;

 private:
  struct Slot {
    std::atomic<std::uint64_t> seq{0};  // odd while being written
    std::atomic<std::uint64_t> first{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::int64_t> ns{0};
  };
  std::array<Slot, kSlots> slots_;
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace iqtone::dsp
