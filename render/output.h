// Where the rendered bytes go: standard output, or a file that appears only when complete.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace iqtone::render {

enum class WriteResult {
  kOk,
  kFailed,  // the error text says why
  kClosed,  // standard output is a pipe whose reader has gone (EPIPE)
};

// A target that is a regular file (or does not exist yet) is written under a temporary name in
// the same folder and renamed over the target by Finish(), so that readers see either the old
// file or the complete new one, never a partial file. Until then the temporary is removed on any
// failure, on destruction, and (once InstallInterruptCleanup() ran) on SIGINT, SIGTERM, SIGHUP
// and SIGPIPE. A target that exists but is not a regular file (/dev/null, a FIFO, a terminal)
// is written in place, since replacing it would be wrong. "-" is standard output.
class Output {
 public:
  // Lets the tests fail a write in the middle; the real one is ::write.
  using WriteFunction = ssize_t (*)(int fd, const void* data, std::size_t size);

  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  bool Open(const std::string& target, std::string& error);
  WriteResult Write(const void* data, std::size_t size, std::string& error);
  // Whether bytes already written can be written again (WriteAt): a file that gets its final
  // sizes at the end needs that. True for a regular file and a seekable device, false for
  // standard output and a FIFO.
  bool CanRewrite() const;
  // Writes over bytes already written, offset counted from the first byte this Output wrote.
  bool WriteAt(std::uint64_t offset, const void* data, std::size_t size, std::string& error);
  // Makes the data durable and puts it in place. After a failure nothing is left behind.
  bool Finish(std::string& error);
  // Drops a file that is not finished; an existing target stays as it was.
  void Discard();

  void SetWriteFunction(WriteFunction write) { write_ = write; }
  // For the tests: the temporary's path while one exists, else empty.
  const std::string& TemporaryPath() const { return temporary_; }

 private:
  bool OpenReplacement(const std::string& target, const std::string& path,
                       const struct stat* replaced, std::string& error);
  enum class Kind { kNone, kStdout, kReplace, kInPlace };
  Kind kind_ = Kind::kNone;
  int fd_ = -1;
  std::string target_;     // the path that is renamed over (a symlink's destination)
  std::string temporary_;  // set while a temporary exists
  WriteFunction write_ = nullptr;
};

// Installs the handlers that remove a pending temporary on SIGINT, SIGTERM, SIGHUP and SIGPIPE,
// report the signal on standard error and end the process by the same signal. With
// ignorePipe, SIGPIPE is ignored instead, so that a closed pipe on standard output shows as
// EPIPE from write(). SIGXFSZ is always ignored: a file-size limit then fails the write with
// EFBIG and is reported like any other write error instead of killing the process.
// program names the program in that report.
void InstallInterruptCleanup(bool ignorePipe, const char* program = "iqtone-render");

// Whether a progress line is on the terminal: a signal message then starts on a fresh line.
void SetProgressLineShown(bool shown);

}  // namespace iqtone::render
