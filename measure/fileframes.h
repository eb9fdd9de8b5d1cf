// A stretch read again from the file it came from, instead of a copy of it: the analysis reads
// its frames twice (the tones are found over the whole stretch, then measured), and a regular
// file on disk gives them back as they were, with no temporary file of 8 bytes a frame. Each
// reading is checked against the file's size and time of change, so that frames written between
// the two readings are never measured as if they had been there from the start.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "measure/framesource.h"
#include "measure/iq_block.h"

namespace iqtone::measure {

// What tells whether a file's content changed: its size and the time it was last written.
struct FileStamp {
  std::int64_t size = -1;  // -1: not a regular file, no stamp
  std::int64_t modifiedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of an open regular file; size -1 for anything else.
FileStamp StampOf(int fd);

// Thrown by a reading that finds the file changed since the stamp was taken.
class FileChanged : public std::runtime_error {
 public:
  FileChanged();
};

// Gives the stretch's frames in their own format (as AppendFrames takes them), from any frame on.
class FrameReader {
 public:
  virtual ~FrameReader() = default;
  virtual SampleFormat Format() const = 0;
  // Up to count frames from frame first of the stretch into bytes (room for count frames);
  // returns the frames given, fewer when the file ends or cannot be read.
  virtual std::size_t Fetch(std::size_t first, std::size_t count, std::uint8_t* bytes) = 0;
};

// Raw interleaved frames starting at a byte offset of a file.
class RawFileReader final : public FrameReader {
 public:
  // fd is closed with the reader when owned.
  RawFileReader(int fd, bool owned, std::int64_t offset, SampleFormat format);
  ~RawFileReader() override;
  RawFileReader(const RawFileReader&) = delete;
  RawFileReader& operator=(const RawFileReader&) = delete;
  SampleFormat Format() const override { return format_; }
  std::size_t Fetch(std::size_t first, std::size_t count, std::uint8_t* bytes) override;

 private:
  int fd_;
  bool owned_;
  std::int64_t offset_;
  SampleFormat format_;
};

class RereadFrames final : public FrameSource {
 public:
  // frames and stats: what the first reading counted (FrameStore::Counted); stamp: the file's
  // before that reading; fd: the file, looked at for changes (kept open by the reader).
  RereadFrames(std::unique_ptr<FrameReader> reader, int fd, FileStamp stamp, std::size_t frames,
               SampleStats stats, bool swap);

  std::size_t Frames() const override { return frames_; }
  SampleStats Stats() const override { return stats_; }
  // Decodes the frames again, as the first reading did; throws FileChanged when the file no
  // longer gives them or its stamp moved.
  void Read(std::size_t first, std::size_t count, std::complex<float>* out) const override;
  // False once the file changed; to be asked after the last reading too.
  bool Unchanged() const { return StampOf(fd_) == stamp_; }

 private:
  std::unique_ptr<FrameReader> reader_;
  int fd_;
  FileStamp stamp_;
  std::size_t frames_;
  SampleStats stats_;
  bool swap_;
  mutable std::vector<std::uint8_t> bytes_;
  mutable IqBlock decoded_;
};

}  // namespace iqtone::measure
