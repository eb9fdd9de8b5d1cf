#include "measure/framestore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace iqtone::measure {

namespace {

constexpr std::size_t kFrameBytes = sizeof(std::complex<float>);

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

const std::complex<float>* FrameStore::Contiguous() const {
  return Spilled() || counted_ ? nullptr : held_.iq.data();
}

bool FrameStore::WriteHeld() {
  if (counted_) {
    spilled_ += held_.iq.size();
    held_.iq.clear();
    return true;
  }
  const auto* p = reinterpret_cast<const char*>(held_.iq.data());
  std::size_t left = held_.iq.size() * kFrameBytes;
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
  spilled_ += held_.iq.size();
  held_.iq.clear();
  return true;
}

// Moves what is held to the file, and gives its memory back.
bool FrameStore::Spill() {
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
  if (!beyond && !Spill()) return false;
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
  auto* p = reinterpret_cast<char*>(out);
  std::size_t left = count * kFrameBytes;
  auto at = static_cast<off_t>(first * kFrameBytes);
  while (left > 0) {
    const ssize_t n = ::pread(fd_, p, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw std::runtime_error("the temporary file holding the stretch in " + folder_ +
                               " reads back short");
    }
    p += n;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace iqtone::measure
