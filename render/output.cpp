#include "render/output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace iqtone::render {

namespace {

// What the signal handler may touch: a fixed buffer and flags, no allocation, no locks.
char gPendingPath[PATH_MAX];
volatile sig_atomic_t gPending = 0;
volatile sig_atomic_t gProgressShown = 0;
const char* gProgram = "iqtone-render";  // set before the handlers are installed

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Keeps the handler out while the temporary's name and existence change together, so that it
// never misses a temporary nor removes a name that a rename has already given to the target.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCleanupSignals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_;
};

void WriteLiteral(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGPIPE:
      return "SIGPIPE";
    default:
      return "a signal";
  }
}

// Only async-signal-safe calls: unlink, write, sigaction, raise.
void OnInterrupt(int sig) {
  const int savedErrno = errno;
  const bool hadTemporary = gPending != 0;
  if (hadTemporary) {
    ::unlink(gPendingPath);
    gPending = 0;
  }
  if (gProgressShown != 0) WriteLiteral("\n");
  WriteLiteral(gProgram);
  WriteLiteral(": stopped by ");
  WriteLiteral(SignalName(sig));
  WriteLiteral(hadTemporary ? "; the output file was not written\n" : "\n");
  // Ending by the same signal tells a calling shell or script what happened. The signal stays
  // blocked inside the handler, so it is delivered (with the default action) on return.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = savedErrno;
}

std::string Reason(const std::string& target, int err) {
  return "cannot write " + target + ": " + std::strerror(err);
}

}  // namespace

void InstallInterruptCleanup(bool ignorePipe, const char* program) {
  gProgram = program;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  for (int s : kCleanupSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kCleanupSignals) {
    if (s == SIGPIPE && ignorePipe) continue;
    sigaction(s, &sa, nullptr);
  }
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  if (ignorePipe) sigaction(SIGPIPE, &ign, nullptr);
  sigaction(SIGXFSZ, &ign, nullptr);
}

void SetProgressLineShown(bool shown) { gProgressShown = shown ? 1 : 0; }

Output::~Output() { Discard(); }

bool Output::Open(const std::string& target, std::string& error) {
  Discard();
  if (target == "-") {
    kind_ = Kind::kStdout;
    fd_ = STDOUT_FILENO;
    target_ = "standard output";
    return true;
  }

  std::string path = target;
  struct stat st {};
  bool exists = false;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // Replace the file the link points to and keep the link; a dangling link is replaced.
      if (char* real = ::realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
      }
    }
    exists = ::stat(path.c_str(), &st) == 0;
  } else if (errno != ENOENT) {
    error = Reason(target, errno);
    return false;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    error = Reason(target, EISDIR);
    return false;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
      error = Reason(target, errno);
      return false;
    }
    kind_ = Kind::kInPlace;
    target_ = target;
    return true;
  }
  return OpenReplacement(target, path, exists ? &st : nullptr, error);
}

// A hidden file beside the target that Finish renames over it, made to look like the file it
// replaces (replaced: that file's status, or null when there is none).
bool Output::OpenReplacement(const std::string& target, const std::string& path,
                             const struct stat* replaced, std::string& error) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    error = Reason(target, EISDIR);
    return false;
  }
  // Hidden and in the same folder: the rename then stays on one file system and is atomic.
  // The name is cut so that the suffix still fits the usual 255-byte name limit.
  std::string pattern = folder + "." + base.substr(0, 200) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  {
    SignalBlock block;
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
      error = Reason(target, errno);
      return false;
    }
    temporary_ = name.data();
    if (temporary_.size() < sizeof gPendingPath) {
      std::memcpy(gPendingPath, temporary_.c_str(), temporary_.size() + 1);
      gPending = 1;
    }
  }
  kind_ = Kind::kReplace;
  target_ = path;

  // mkstemp makes the file 0600; the result should look like any newly created file, or keep
  // the permissions and owner of the file it replaces.
  mode_t mode = 0;
  if (replaced != nullptr) {
    mode = replaced->st_mode & 0777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd_, mode) != 0) {
    error = Reason(target, errno);
    Discard();
    return false;
  }
  if (replaced != nullptr && ::geteuid() == 0 && (replaced->st_uid != 0 || replaced->st_gid != 0)) {
    // Best effort: a file system may refuse, which only leaves the new file owned by root.
    [[maybe_unused]] const int ignored = ::fchown(fd_, replaced->st_uid, replaced->st_gid);
  }
  return true;
}

WriteResult Output::Write(const void* data, std::size_t size, std::string& error) {
  const WriteFunction write = write_ != nullptr ? write_ : ::write;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && kind_ == Kind::kStdout) return WriteResult::kClosed;
      error = Reason(target_, errno);
      return WriteResult::kFailed;
    }
    if (n == 0) {
      error = Reason(target_, EIO);
      return WriteResult::kFailed;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return WriteResult::kOk;
}

bool Output::CanRewrite() const {
  switch (kind_) {
    case Kind::kReplace:
      return true;
    case Kind::kInPlace:
      return ::lseek(fd_, 0, SEEK_CUR) >= 0;
    case Kind::kNone:
    case Kind::kStdout:
      return false;
  }
  return false;
}

bool Output::WriteAt(std::uint64_t offset, const void* data, std::size_t size, std::string& error) {
  if (!CanRewrite()) {
    error = Reason(target_, ESPIPE);
    return false;
  }
  const char* p = static_cast<const char*>(data);
  auto at = static_cast<off_t>(offset);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, p, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = Reason(target_, errno);
      return false;
    }
    if (n == 0) {
      error = Reason(target_, EIO);
      return false;
    }
    p += n;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool Output::Finish(std::string& error) {
  switch (kind_) {
    case Kind::kNone:
      error = "no output is open";
      return false;
    case Kind::kStdout:
      kind_ = Kind::kNone;
      fd_ = -1;
      return true;
    case Kind::kInPlace: {
      const int fd = fd_;
      fd_ = -1;
      kind_ = Kind::kNone;
      if (::close(fd) != 0) {
        error = Reason(target_, errno);
        return false;
      }
      return true;
    }
    case Kind::kReplace:
      break;
  }
  // Some file systems report a failed write only here, so both results count.
  if (::fsync(fd_) != 0) {
    error = Reason(target_, errno);
    Discard();
    return false;
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    error = Reason(target_, errno);
    Discard();
    return false;
  }
  {
    SignalBlock block;
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
      error = Reason(target_, errno);
    } else {
      if (gPending != 0 && temporary_ == gPendingPath) gPending = 0;
      temporary_.clear();
    }
  }
  if (!temporary_.empty()) {
    Discard();
    return false;
  }
  kind_ = Kind::kNone;
  // Make the new name durable as well; a folder that cannot be synced is not an error.
  const std::size_t slash = target_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

void Output::Discard() {
  if (fd_ >= 0 && kind_ != Kind::kStdout) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    SignalBlock block;
    ::unlink(temporary_.c_str());
    if (gPending != 0 && temporary_ == gPendingPath) gPending = 0;
    temporary_.clear();
  }
  kind_ = Kind::kNone;
}

}  // namespace iqtone::render
