// Where a program's bytes go: standard output, a stream written in place, or a file that
// appears only when complete. Every program that writes a file writes it through here.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace iqtone::fileio {

enum class WriteResult {
  kOk,
  kFailed,  // the error text says why
  kClosed,  // standard output is a pipe whose reader has gone (EPIPE)
};

// A target that is a regular file (or does not exist yet) is written to a file without a name
// (O_TMPFILE) in the target's folder, which even SIGKILL leaves nothing of, and given the
// target's name by Finish() (or PlaceAll()) in one rename, so that readers see either the old
// file or the complete new one. Where the file system has no unnamed files, a hidden temporary
// beside the target stands in: it is removed on any failure, on destruction, on SIGINT, SIGTERM,
// SIGHUP and SIGPIPE (once InstallInterruptCleanup() ran), and by the next run that writes the
// same target when a killed process left it. The new file keeps the mode and owner of the file
// it replaces. A symlink is written through to its destination. A target that exists but is not
// a regular file (/dev/null, a FIFO, a terminal) is written in place as a stream, since
// replacing it would be wrong; a folder is refused. "-" is standard output.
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
  // Makes the data durable without putting it in place yet (PlaceAll does that).
  bool Prepare(std::string& error);
  // Prepare() and put in place. After a failure nothing is left behind.
  bool Finish(std::string& error);
  // Drops a file that is not finished; an existing target stays as it was.
  void Discard();
  // Whether the bytes go straight to their target (standard output, a FIFO, a device): such an
  // output cannot be taken back once written.
  bool IsStream() const { return kind_ == Kind::kStdout || kind_ == Kind::kInPlace; }
  // The name the target is known by in messages.
  const std::string& TargetName() const { return shownTarget_; }

  void SetWriteFunction(WriteFunction write) { write_ = write; }
  // For the tests: a named temporary even where the file system has unnamed files.
  void SetNamedTemporary(bool named) { forceNamed_ = named; }
  // For the tests: the temporary's path while a named one exists, else empty.
  const std::string& TemporaryPath() const { return temporary_; }

 private:
  friend bool PlaceAll(const std::vector<Output*>& outputs, std::string& error);
  bool OpenReplacement(const std::string& path, const struct stat* replaced, std::string& error);
  bool OpenUnnamed(const std::string& folder);
  bool OpenNamed(const std::string& folder, const std::string& base, std::string& error);
  bool GiveName(std::string& error);
  bool MatchReplaced(const struct stat* replaced, std::string& error);
  enum class Kind { kNone, kStdout, kReplace, kInPlace };
  Kind kind_ = Kind::kNone;
  int fd_ = -1;
  off_t base_ = -1;       // where a stream written in place stood when opened (-1: not seekable)
  bool unnamed_ = false;  // an O_TMPFILE file: its name comes only when it is put in place
  bool forceNamed_ = false;
  std::string shownTarget_;  // as the user gave it
  std::string target_;       // the path that is renamed over (a symlink's destination)
  std::string temporary_;    // set while a named temporary exists
  WriteFunction write_ = nullptr;
};

// Puts every prepared output in place, all or none: after a failure no target has changed and
// nothing the user had is gone. Streams among them are already written and are skipped.
bool PlaceAll(const std::vector<Output*>& outputs, std::string& error);

// One whole file that a program has made in memory.
struct FileBytes {
  std::string target;
  std::string bytes;
};

// Writes every file, all or none: each regular file to a temporary, then every stream, then
// every temporary put in place. A target that cannot be written fails the lot before any byte
// reaches a stream. Returns an empty string on success, else one line without the program's
// name.
std::string WriteAll(const std::vector<FileBytes>& files);

// Whether bytes written to target end up on this process's standard output: "-", or a name
// that leads to the file, pipe or socket standard output is (/dev/stdout, /proc/self/fd/1). A
// program whose file goes there says its report on standard error instead, so that the file
// stays whole. A device such as /dev/null is no file of anyone's, and is never taken for it.
bool GoesToStandardOutput(const std::string& target);

// Whether standard output took everything written to it through stdio: flushes it and returns
// an empty string, else one line saying why not (a full disk behind >file, /dev/full).
std::string FlushStandardOutput();

// Installs the handlers that remove pending temporaries on SIGINT, SIGTERM, SIGHUP and SIGPIPE,
// report the signal on standard error as `program: stopped by SIGTERM` and end the process by
// the same signal. With ignorePipe, SIGPIPE is ignored instead, so that a closed pipe on
// standard output shows as EPIPE from write(). SIGXFSZ is always ignored: a file-size limit
// then fails the write with EFBIG and is reported like any other write error instead of
// killing the process. program must stay valid for the process's life.
void InstallInterruptCleanup(const char* program, bool ignorePipe);

// The system's reason for err as the rest of one of our sentences: "no space left on device".
std::string SystemReason(int err);

// Whether a progress line is on the terminal: a signal message then starts on a fresh line.
void SetProgressLineShown(bool shown);

}  // namespace iqtone::fileio
