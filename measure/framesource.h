// A stretch of complex frames as the analysis reads it: by position, a piece at a time, so that a
// stretch longer than memory allows is measured from where it is kept (see measure/framestore.h).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

#include "measure/iq_block.h"

namespace iqtone::measure {

// What the raw samples showed on their way in: only they hold the peak and the clipping.
struct SampleStats {
  double peak = 0.0;          // largest magnitude of any single sample, full scale 1
  std::uint64_t clipped = 0;  // samples at the format's limits
  std::uint64_t broken = 0;   // frames with a NaN or an infinity, measured as 0
  std::size_t firstBroken = 0;
  SampleFormat format = SampleFormat::kF32;
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual std::size_t Frames() const = 0;
  virtual SampleStats Stats() const = 0;
  // Copies count frames from first (first + count <= Frames()) into out.
  virtual void Read(std::size_t first, std::size_t count, std::complex<float>* out) const = 0;
  // Every frame in one array when they are all in memory, else null: then nothing is copied.
  virtual const std::complex<float>* Contiguous() const { return nullptr; }
};

// A block in memory seen as a source.
class BlockFrames final : public FrameSource {
 public:
  explicit BlockFrames(const IqBlock& block) : block_(block) {}
  std::size_t Frames() const override { return block_.iq.size(); }
  SampleStats Stats() const override {
    return {block_.peak, block_.clipped, block_.broken, block_.firstBroken, block_.format};
  }
  void Read(std::size_t first, std::size_t count, std::complex<float>* out) const override;
  const std::complex<float>* Contiguous() const override { return block_.iq.data(); }

 private:
  const IqBlock& block_;
};

}  // namespace iqtone::measure
