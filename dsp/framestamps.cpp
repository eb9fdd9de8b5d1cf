/*
 * Keeps the newest notes in a ring of slots, each guarded by its own sequence number, so the
 * single writer never waits and a reader drops a slot caught mid-write.
 */
#include "dsp/framestamps.h"

#include <algorithm>

namespace iqtone::dsp {

void FrameStamps::Note(std::uint64_t first, std::uint64_t frames, std::int64_t ns) noexcept {
  const std::uint64_t n = count_.load(std::memory_order_relaxed);
  Slot& s = slots_[n % kSlots];
  const std::uint64_t seq = s.seq.load(std::memory_order_relaxed);
  // An odd number marks the slot as being written; the fence keeps the field stores from showing
  // before it.
  s.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  s.first.store(first, std::memory_order_relaxed);
  s.frames.store(frames, std::memory_order_relaxed);
  s.ns.store(ns, std::memory_order_relaxed);
  s.seq.store(seq + 2, std::memory_order_release);
  count_.store(n + 1, std::memory_order_release);
}

void FrameStamps::Read(std::vector<FrameStamp>& out) const {
  out.clear();
  const std::uint64_t n = count_.load(std::memory_order_acquire);
  // Older notes are overwritten: after kSlots + 3 of them, k starts at 3.
  for (std::uint64_t k = n > kSlots ? n - kSlots : 0; k < n; ++k) {
    const Slot& s = slots_[k % kSlots];
    const std::uint64_t before = s.seq.load(std::memory_order_acquire);
    FrameStamp stamp{s.first.load(std::memory_order_relaxed),
                     s.frames.load(std::memory_order_relaxed),
                     s.ns.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    // An odd or changed number means a torn copy, which is skipped, not retried; zero frames also
    // marks a slot emptied by Clear.
    if ((before & 1) == 0 && s.seq.load(std::memory_order_relaxed) == before && stamp.frames > 0)
      out.push_back(stamp);
  }
  // A slot rewritten while the others were read holds a newer note.
  std::sort(out.begin(), out.end(),
            [](const FrameStamp& a, const FrameStamp& b) { return a.first < b.first; });
}

void FrameStamps::Clear() noexcept {
  count_.store(0, std::memory_order_relaxed);
  for (Slot& s : slots_) s.frames.store(0, std::memory_order_relaxed);
}

}  // namespace iqtone::dsp
