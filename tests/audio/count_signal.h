// A count of frames as a signal, for finding out what a server dropped from a recording: frame n
// is left n mod 32768, right n / 32768 (16-bit steps), played into a null sink and recorded
// from its monitor in f32. Each frame of the recording says which it is, so the frames missing
// are counted exactly, whatever the stream itself says of them. Shared by the record stream's
// sound test and bench/audio/record_drops.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/stream.h"

namespace iqtone::testing {

// Interleaved s16 stereo: the first `frames` frames of the count.
inline std::vector<std::int16_t> CountFrames(std::size_t frames) {
  std::vector<std::int16_t> out(2 * frames);
  for (std::size_t n = 0; n < frames; ++n) {
    out[2 * n] = static_cast<std::int16_t>(n % 32768);
    out[2 * n + 1] = static_cast<std::int16_t>(n / 32768);
  }
  return out;
}

struct Missing {
  std::uint64_t frames = 0;    // skipped over, between the count's first and last frame recorded
  std::uint64_t repeated = 0;  // recorded again after a later one (a jump back)
  std::size_t breaks = 0;      // places where the recording leaves the count
  std::size_t recorded = 0;    // frames of the count recorded
  // Frames short of the stretch of the count recorded: lost less repeated, what a clock sees.
  std::int64_t net = 0;
};

// Records f32 stereo frames of the count, with what the stream said it lost before them; blocks
// its push once, for stallMs, after stallAfter frames (as a reader that falls behind would).
class CountRecorder : public audio::StreamCallback {
 public:
  void push(const std::uint8_t* in, std::size_t frames,
            std::uint64_t lostBefore) noexcept override {
    {
      std::lock_guard lock(mutex_);
      bytes_.insert(bytes_.end(), in, in + frames * 8);
      said_ += lostBefore;
    }
    if (stallMs > 0 && bytes_.size() / 8 >= stallAfter) {
      std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
      stallMs = 0;
    }
  }
  std::size_t frames() {
    std::lock_guard lock(mutex_);
    return bytes_.size() / 8;
  }
  std::uint64_t said() {
    std::lock_guard lock(mutex_);
    return said_;
  }
  // The frames of the count missing from what was recorded (silence before and after it left
  // out).
  Missing missing() {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> got(bytes_.size() / 8);
    for (std::size_t i = 0; i < got.size(); ++i) {
      float l = 0, r = 0;
      std::memcpy(&l, bytes_.data() + 8 * i, 4);
      std::memcpy(&r, bytes_.data() + 8 * i + 4, 4);
      got[i] = std::lround(r * 32768.0f) * 32768 + std::lround(l * 32768.0f);
    }
    Missing m;
    std::size_t first = 0;
    while (first < got.size() && got[first] == 0) ++first;
    std::size_t last = got.size();
    while (last > first && got[last - 1] == 0) --last;
    m.recorded = last - first;
    for (std::size_t i = first + 1; i < last; ++i) {
      if (got[i] == got[i - 1] + 1) continue;
      ++m.breaks;
      if (got[i] > got[i - 1]) {
        m.frames += static_cast<std::uint64_t>(got[i] - got[i - 1] - 1);
      } else {
        m.repeated += static_cast<std::uint64_t>(got[i - 1] - got[i] + 1);
      }
    }
    if (last > first) {
      m.net = got[last - 1] - got[first] + 1 - static_cast<std::int64_t>(m.recorded);
    }
    return m;
  }

  int stallMs = 0;
  std::size_t stallAfter = 0;

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t said_ = 0;
};

}  // namespace iqtone::testing
