#include "measure/framestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace iqtone::measure {

namespace {

constexpr std::size_t kFrameBytes = sizeof(std::complex<float>);
// Frames encoded or decoded at a time on their way to and from the file.
constexpr std::size_t kPieceFrames = 65536;

std::string SpillFolder(const std::string& given) {
  if (!given.empty()) return given;
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/var/tmp";
}

// A file nobody else can see, gone with the process however it ends where the file system can
// make one without a name; elsewhere a named one, unlinked at once.
int OpenUnlinked(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = folder + "/.iqtone-analyze.XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// Integer samples go to the file in their own format, in half (s16) or three quarters (s24) of
// the room of complex floats: their decoded values are whole steps of the format, so encoding
// them again gives back the very samples, and decoding those the very values.
bool Packs(SampleFormat format) {
  return format == SampleFormat::kS16 || format == SampleFormat::kS24;
}

std::size_t FileFrameBytes(bool packed, SampleFormat format) {
  return packed ? 2 * static_cast<std::size_t>(BytesPerSample(format)) : kFrameBytes;
}

// Frames as AppendFrames reads them unswapped: the left (imaginary) sample, then the right.
void Encode(const std::complex<float>* iq, std::size_t frames, SampleFormat format,
            std::uint8_t* out) {
  const int bps = BytesPerSample(format);
  const float scale = format == SampleFormat::kS16 ? 32768.0f : 8388608.0f;
  for (std::size_t i = 0; i < frames; ++i) {
    for (const auto& [value, at] : {std::pair{iq[i].imag(), 0}, std::pair{iq[i].real(), bps}}) {
      const auto v =
          static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lrintf(value * scale)));
      for (int b = 0; b < bps; ++b) out[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
    out += 2 * bps;
  }
}

}  // namespace

void BlockFrames::Read(std::size_t first, std::size_t count, std::complex<float>* out) const {
  if (count == 0) return;  // an empty block may have no array at all
  std::memcpy(out, block_.iq.data() + first, count * kFrameBytes);
}

FrameStore::FrameStore(std::size_t memoryFrames, std::string spillFolder)
    : memoryFrames_(memoryFrames), folder_(SpillFolder(spillFolder)) {}

FrameStore::~FrameStore() { Clear(); }

void FrameStore::Clear() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  spilled_ = 0;
  counted_ = false;
  packed_ = false;
  held_.Clear();
  held_.iq.shrink_to_fit();
}

void FrameStore::Fail(const std::string& what, int err) {
  Clear();
  error_ = what + " " + folder_;
  errno_ = err;
}

SampleStats FrameStore::Stats() const {
  return {held_.peak, held_.clipped, held_.broken, held_.firstBroken, held_.format};
}

std::uint64_t FrameStore::FileBytes() const {
  struct stat st {};
  return Spilled() && ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

const std::complex<float>* FrameStore::Contiguous() const {
  return Spilled() || counted_ ? nullptr : held_.iq.data();
}

bool FrameStore::WriteAll(const std::uint8_t* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail("the temporary file cannot be written in", n < 0 ? errno : ENOSPC);
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool FrameStore::WriteHeld() {
  const std::size_t frames = held_.iq.size();
  if (counted_) {
    spilled_ += frames;
    held_.iq.clear();
    return true;
  }
  if (!packed_) {
    if (!WriteAll(reinterpret_cast<const std::uint8_t*>(held_.iq.data()), frames * kFrameBytes)) {
      return false;
    }
  } else {
    const std::size_t frameBytes = FileFrameBytes(true, fileFormat_);
    for (std::size_t at = 0; at < frames; at += kPieceFrames) {
      const std::size_t n = std::min(kPieceFrames, frames - at);
      bytes_.resize(n * frameBytes);
      Encode(held_.iq.data() + at, n, fileFormat_, bytes_.data());
      if (!WriteAll(bytes_.data(), bytes_.size())) return false;
    }
  }
  spilled_ += frames;
  held_.iq.clear();
  return true;
}

// Moves what is held to the file, and gives its memory back.
bool FrameStore::Spill(SampleFormat format) {
  if (rereadable_) {
    counted_ = true;
    WriteHeld();
    decltype(held_.iq) none;
    held_.iq.swap(none);
    return true;
  }
  fd_ = OpenUnlinked(folder_);
  if (fd_ < 0) {
    Fail("no temporary file can be made in", errno);
    return false;
  }
  packed_ = Packs(format) && (held_.iq.empty() || held_.format == format);
  fileFormat_ = format;
  if (!WriteHeld()) return false;
  decltype(held_.iq) none;
  held_.iq.swap(none);
  return true;
}

bool FrameStore::Append(const std::uint8_t* bytes, std::size_t frames, SampleFormat format,
                        bool swap) {
  error_.clear();
  errno_ = 0;
  const bool beyond = Spilled() || counted_;
  if (!beyond && held_.iq.size() + frames <= memoryFrames_) {
    AppendFrames(bytes, frames, format, swap, held_);
    return true;
  }
  if (!beyond && !Spill(format)) return false;
  if (packed_ && format != fileFormat_) {
    throw std::logic_error("frames of another format added to a stretch on disk");
  }
  // Decoded into the held block's statistics as if the frames were still there.
  const std::uint64_t brokenBefore = held_.broken;
  AppendFrames(bytes, frames, format, swap, held_);
  if (brokenBefore == 0 && held_.broken > 0) held_.firstBroken += spilled_;
  return WriteHeld();
}

void FrameStore::Read(std::size_t first, std::size_t count, std::complex<float>* out) const {
  if (count == 0) return;
  if (counted_) throw std::logic_error("the stretch was only counted: read it from its source");
  if (!Spilled()) {
    std::memcpy(out, held_.iq.data() + first, count * kFrameBytes);
    return;
  }
  if (!packed_) {
    ReadFile(first * kFrameBytes, count * kFrameBytes, reinterpret_cast<std::uint8_t*>(out));
    return;
  }
  const std::size_t frameBytes = FileFrameBytes(true, fileFormat_);
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(kPieceFrames, count - done);
    bytes_.resize(n * frameBytes);
    ReadFile((first + done) * frameBytes, n * frameBytes, bytes_.data());
    decoded_.iq.clear();
    AppendFrames(bytes_.data(), n, fileFormat_, false, decoded_);
    std::memcpy(out + done, decoded_.iq.data(), n * kFrameBytes);
    done += n;
  }
}

void FrameStore::ReadFile(std::size_t at, std::size_t bytes, std::uint8_t* p) const {
  while (bytes > 0) {
    const ssize_t n = ::pread(fd_, p, bytes, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw std::runtime_error("the temporary file holding the stretch in " + folder_ +
                               " reads back short");
    }
    p += n;
    at += static_cast<std::size_t>(n);
    bytes -= static_cast<std::size_t>(n);
  }
}

}  // namespace iqtone::measure
