// The latest frames of a stream, kept for a display: the fill writes every frame it produces,
// the display copies out the newest ones when it draws. Both run on the same thread (the fill
// handler runs on the GUI thread), so a write is one or two memcpy calls and never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace iqtone::dsp {

class FrameRing {
 public:
  // Room for capacity frames of up to maxBytesPerFrame bytes, allocated once here.
  FrameRing(std::size_t capacity, int maxBytesPerFrame);

  // Frames of a new layout from now on (a new rate or sample format): what was kept is dropped.
  void Restart(int bytesPerFrame);
  int BytesPerFrame() const { return bytesPerFrame_; }

  void Write(const std::uint8_t* frames, std::size_t count);

  // Frames written since the last Restart (not capped at the capacity).
  std::uint64_t Written() const { return written_; }
  std::size_t Capacity() const { return capacity_; }
  // Copies the newest count frames, oldest first, to out; false (nothing copied) while fewer
  // than count are kept.
  bool Latest(std::size_t count, std::uint8_t* out) const;

 private:
  std::size_t capacity_;
  int bytesPerFrame_;
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;  // next frame to write
  std::uint64_t written_ = 0;
};

}  // namespace iqtone::dsp
