#include "dsp/framestamps.h"

#include <algorithm>

namespace iqtone::dsp {

void FrameStamps::Note(std::uint64_t first, std::uint64_t frames, std::int64_t ns) noexcept {
  const std::uint64_t n = count_.load(std::memory_order_relaxed);
  Slot& s = slots_[n % kSlots];
  const std::uint64_t seq = s.seq.load(std::memory_order_relaxed);
  s.seq.store(seq + 1, std::memory_order_relaxed);
  // Each field is released on its own, so that a reader who acquires any of them also sees the
  // odd number before it and leaves the slot out. No fence: ThreadSanitizer cannot follow one,
  // and on x86 a release store is the same plain store as a relaxed one.
  s.first.store(first, std::memory_order_release);
  s.frames.store(frames, std::memory_order_release);
  s.ns.store(ns, std::memory_order_release);
  s.seq.store(seq + 2, std::memory_order_release);
  count_.store(n + 1, std::memory_order_release);
}

void FrameStamps::Read(std::vector<FrameStamp>& out) const {
  out.clear();
  const std::uint64_t n = count_.load(std::memory_order_acquire);
  for (std::uint64_t k = n > kSlots ? n - kSlots : 0; k < n; ++k) {
    const Slot& s = slots_[k % kSlots];
    const std::uint64_t before = s.seq.load(std::memory_order_acquire);
    // Acquired, so the second look at the number cannot be made before them and sees any
    // rewrite whose fields they caught.
    FrameStamp stamp{s.first.load(std::memory_order_acquire),
                     s.frames.load(std::memory_order_acquire),
                     s.ns.load(std::memory_order_acquire)};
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
