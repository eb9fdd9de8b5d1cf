/*
 * Reads frames back from an open file by position, decodes them piece by piece into complex
 * floats, and refuses the result if the file no longer matches its earlier stamp. RereadFrames
 * drives the loop and the check, while its reader supplies raw bytes.
 */
#include "measure/fileframes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace iqtone::measure {

namespace {

// The pieces a reading decodes at a time: 512 kB of complex samples, whatever is asked.
constexpr std::size_t kPieceFrames = 65536;

std::size_t FrameBytes(SampleFormat format) {
  return 2 * static_cast<std::size_t>(BytesPerSample(format));
}

}  // namespace

FileStamp StampOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

FileChanged::FileChanged()
    : std::runtime_error(
          "the file changed while it was read; measure it once nothing writes to it, or measure a "
          "copy") {}

RawFileReader::RawFileReader(int fd, bool owned, std::int64_t offset, SampleFormat format)
    : fd_(fd), owned_(owned), offset_(offset), format_(format) {}

RawFileReader::~RawFileReader() {
  if (owned_) ::close(fd_);
}

// Reads by position, so the descriptor's own file offset is neither used nor moved. Short reads
// are continued and interrupted ones retried; end of file and errors both just end the loop.
std::size_t RawFileReader::Fetch(std::size_t first, std::size_t count, std::uint8_t* bytes) {
  const std::size_t frameBytes = FrameBytes(format_);
  const std::size_t want = count * frameBytes;
  auto at = static_cast<off_t>(offset_ + static_cast<std::int64_t>(first * frameBytes));
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd_, bytes + got, want - got, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    at += n;
  }
  // A partial frame at the end is not counted: 10 bytes of 4-byte frames give 2.
  return got / frameBytes;
}

RereadFrames::RereadFrames(std::unique_ptr<FrameReader> reader, int fd, FileStamp stamp,
                           std::size_t frames, SampleStats stats, bool swap)
    : reader_(std::move(reader)),
      fd_(fd),
      stamp_(stamp),
      frames_(frames),
      stats_(stats),
      swap_(swap) {}

// The scratch buffers are shared by all calls on one object, so calls must not overlap.
void RereadFrames::Read(std::size_t first, std::size_t count, std::complex<float>* out) const {
  if (count == 0) return;
  const SampleFormat format = reader_->Format();
  bytes_.resize(std::min(count, kPieceFrames) * FrameBytes(format));
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(kPieceFrames, count - done);
    if (reader_->Fetch(first + done, n, bytes_.data()) != n) throw FileChanged();
    // AppendFrames adds to the end, so the previous piece has to go for the copy to start at this
    // one.
    decoded_.iq.clear();
    AppendFrames(bytes_.data(), n, format, swap_, decoded_);
    std::memcpy(out + done, decoded_.iq.data(), n * sizeof(std::complex<float>));
    done += n;
  }
  // Checked after the last piece, to catch a write made during the loop. By then out is already
  // filled, and a caller that catches the exception must discard it.
  if (!Unchanged()) throw FileChanged();
}

}  // namespace iqtone::measure
