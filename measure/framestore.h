// A stretch of any length held for measuring: in memory while it is short, and once it outgrows
// the memory it may take, in an unlinked temporary file, read back a piece at a time. Ten minutes
// at 384000 frames/s are 1.8 GB of complex samples (less for integer samples, which the file
// keeps in their own format); on disk they cost no memory, and the page cache gives them back
// about as fast as memory would. A stretch that can be read again from its
// own file needs no copy: beyond memory its frames are only counted (measure/fileframes.h).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "measure/framesource.h"
#include "measure/iq_block.h"

namespace iqtone::measure {

class FrameStore final : public FrameSource {
 public:
  // 64 MB of complex samples: short recordings stay in memory, and the whole analysis of any
  // stays within about 110 MB.
  static constexpr std::size_t kMemoryFrames = std::size_t{8} << 20;

  // Holds up to memoryFrames in memory; beyond that the frames go to a temporary file in
  // spillFolder (empty: $TMPDIR, else /var/tmp, which unlike /tmp is seldom memory itself).
  explicit FrameStore(std::size_t memoryFrames = kMemoryFrames, std::string spillFolder = {});
  ~FrameStore() override;
  FrameStore(const FrameStore&) = delete;
  FrameStore& operator=(const FrameStore&) = delete;

  // Empties the store (and drops its file); the limits stay.
  void Clear();
  // Decodes frames of the given format onto the end, as AppendFrames does for a block. False
  // when the temporary file cannot be made or written: Error() says what failed and
  // ErrorNumber() the system's reason; the store is then empty.
  bool Append(const std::uint8_t* bytes, std::size_t frames, SampleFormat format, bool swap);
  const std::string& Error() const { return error_; }
  int ErrorNumber() const { return errno_; }
  // True once the frames are kept on disk.
  bool Spilled() const { return fd_ >= 0; }
  // The size of the temporary file (0 without one).
  std::uint64_t FileBytes() const;
  // For a source that can be read again: once the stretch outgrows memory, its frames are not
  // kept but counted, with their statistics, and Read() may not be called. Clear() keeps it.
  void SetRereadable(bool rereadable) { rereadable_ = rereadable; }
  // True once frames were counted and dropped: the stretch must be read from its source.
  bool Counted() const { return counted_; }

  std::size_t Frames() const override { return spilled_ + held_.iq.size(); }
  SampleStats Stats() const override;
  void Read(std::size_t first, std::size_t count, std::complex<float>* out) const override;
  const std::complex<float>* Contiguous() const override;

 private:
  bool Spill(SampleFormat format);
  bool WriteAll(const std::uint8_t* p, std::size_t bytes);
  bool WriteHeld();
  void ReadFile(std::size_t at, std::size_t bytes, std::uint8_t* p) const;
  void Fail(const std::string& what, int err);

  std::size_t memoryFrames_;
  std::string folder_;
  IqBlock held_;  // every frame while in memory; after the spill, the last few on their way out
  std::size_t spilled_ = 0;  // frames in the file, or only counted
  bool rereadable_ = false;
  bool counted_ = false;
  bool packed_ = false;  // the file holds samples of fileFormat_, not complex floats
  SampleFormat fileFormat_ = SampleFormat::kF32;
  mutable std::vector<std::uint8_t> bytes_;
  mutable IqBlock decoded_;
  int fd_ = -1;
  std::string error_;
  int errno_ = 0;
};

}  // namespace iqtone::measure
