#include "fileio/output.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace iqtone::fileio {

namespace {

// What the signal handler may touch: fixed buffers and flags, no allocation, no locks. A few
// slots, since a run may hold several named temporaries at once (every output of a run).
constexpr int kMaxPending = 8;
char gPendingPath[kMaxPending][PATH_MAX];
volatile sig_atomic_t gPendingUsed[kMaxPending] = {};
volatile sig_atomic_t gProgressShown = 0;
// Files being written that have no name yet: they vanish with the process.
volatile sig_atomic_t gUnnamedOpen = 0;
const char* gProgram = "iqtone";

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Keeps the handler out while a temporary's name and existence change together, so that it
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

// Both with the signals blocked.
void NotePending(const std::string& path) {
  if (path.size() >= PATH_MAX) return;
  for (int i = 0; i < kMaxPending; ++i) {
    if (gPendingUsed[i] == 0) {
      std::memcpy(gPendingPath[i], path.c_str(), path.size() + 1);
      gPendingUsed[i] = 1;
      return;
    }
  }
}

void ForgetPending(const std::string& path) {
  for (int i = 0; i < kMaxPending; ++i) {
    if (gPendingUsed[i] != 0 && path == gPendingPath[i]) gPendingUsed[i] = 0;
  }
}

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
  bool hadTemporary = gUnnamedOpen > 0;
  for (int i = 0; i < kMaxPending; ++i) {
    if (gPendingUsed[i] != 0) {
      ::unlink(gPendingPath[i]);
      gPendingUsed[i] = 0;
      hadTemporary = true;
    }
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

// What the user can do about a write that failed with err; empty where nothing helps (a reader
// that went away).
const char* Remedy(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return "; create the folder first or choose another place";
    case EACCES:
    case EPERM:
    case EROFS:
      return "; choose a place you may write to";
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return "; free some space or choose another place";
    case EISDIR:
      return "; give a file name, not a folder";
    case ESPIPE:
      return "; write to a file instead";
    case ENAMETOOLONG:
      return "; choose a shorter name";
    default:
      return "";
  }
}

std::string Reason(const std::string& target, int err) {
  return "cannot write " + target + ": " + SystemReason(err) + Remedy(err);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every name this writer gives a file on its way to the target starts so: hidden, beside the
// target, with the writing process's id, so that a later run can tell a leftover of a killed
// process from a file still being written. The base is cut so that the name still fits the
// usual 255-byte limit.
std::string TemporaryPrefix(const std::string& base) {
  return "." + base.substr(0, 200) + ".iqtone-";
}

std::string OwnPrefix(const std::string& folder, const std::string& base) {
  return folder + TemporaryPrefix(base) + std::to_string(::getpid()) + ".";
}

// Removes what killed runs left beside the target: names of ours whose process is gone, owned
// by whoever runs this.
void SweepLeftovers(const std::string& folder, const std::string& base) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  const std::string prefix = TemporaryPrefix(base);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    if (end == nullptr || *end != '.' || pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string path = folder + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    ::unlink(path.c_str());
  }
  ::closedir(dir);
}

// A fresh name for a file to come (a hard link to make): the prefix and six random letters.
std::string FreshName(const std::string& prefix) {
  static unsigned counter = 0;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  unsigned long x = static_cast<unsigned long>(ts.tv_nsec) ^ (++counter * 2654435761u);
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = prefix;
  for (int i = 0; i < 6; ++i) {
    name += kLetters[x % 62];
    x = x / 62 + 0x9E3779B9ul * (i + 1);
  }
  return name;
}

// Gives the existing file `from` (a path, or /proc/self/fd/N) a fresh name under prefix.
bool LinkFresh(const std::string& from, int flags, const std::string& prefix, std::string& made) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = FreshName(prefix);
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), flags) == 0) {
      made = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void SyncFolder(const std::string& path) {
  const std::string folder = FolderOf(path);
  const int dirFd =
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

// A symlink's destination, even when it does not exist yet (then it is created there).
std::string ThroughLink(const std::string& link) {
  if (char* real = ::realpath(link.c_str(), nullptr)) {
    std::string path = real;
    std::free(real);
    return path;
  }
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return link;
  const std::string to(buf, static_cast<std::size_t>(n));
  return to.front() == '/' ? to : FolderOf(link) + to;
}

// The descriptor a name such as /dev/stdout or /dev/fd/3 stands for, else -1. Such a name is
// the caller's open file: written through that descriptor, where it stands (appending when it
// was opened to append), never replaced nor opened again from its start.
int DescriptorNamed(const std::string& path) {
  static const char* const kStd[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int fd = 0; fd < 3; ++fd) {
    if (path == kStd[fd]) return fd;
  }
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 9) continue;
    if (path.find_first_not_of("0123456789", n) != std::string::npos) continue;
    return std::atoi(path.c_str() + n);
  }
  return -1;
}

}  // namespace

void InstallInterruptCleanup(const char* program, bool ignorePipe) {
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
  shownTarget_ = target;
  if (target == "-") {
    kind_ = Kind::kStdout;
    fd_ = STDOUT_FILENO;
    shownTarget_ = target_ = "standard output";
    return true;
  }

  if (const int named = DescriptorNamed(target); named >= 0) {
    fd_ = ::fcntl(named, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) {
      error = Reason(target, errno);
      return false;
    }
    kind_ = Kind::kInPlace;
    target_ = target;
    base_ = ::lseek(fd_, 0, SEEK_CUR);
    return true;
  }

  std::string path = target;
  struct stat st {};
  bool exists = false;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) path = ThroughLink(path);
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
    base_ = ::lseek(fd_, 0, SEEK_CUR);
    return true;
  }
  if (BaseOf(path).empty()) {
    error = Reason(target, EISDIR);
    return false;
  }
  return OpenReplacement(path, exists ? &st : nullptr, error);
}

bool Output::OpenReplacement(const std::string& path, const struct stat* replaced,
                             std::string& error) {
  const std::string folder = FolderOf(path);
  SweepLeftovers(folder, BaseOf(path));
  target_ = path;
  if (forceNamed_ || !OpenUnnamed(folder)) {
    if (!OpenNamed(folder, BaseOf(path), error)) return false;
  }
  kind_ = Kind::kReplace;
  return MatchReplaced(replaced, error);
}

bool Output::OpenUnnamed(const std::string& folder) {
  fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  unnamed_ = fd_ >= 0;
  if (unnamed_) gUnnamedOpen = gUnnamedOpen + 1;
  return unnamed_;
}

bool Output::OpenNamed(const std::string& folder, const std::string& base, std::string& error) {
  std::string pattern = OwnPrefix(folder, base) + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  SignalBlock block;
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) {
    error = Reason(shownTarget_, errno);
    return false;
  }
  temporary_ = name.data();
  NotePending(temporary_);
  return true;
}

// The new file should look like any newly created file, or keep the permissions and owner of
// the file it replaces (replaced: that file's status, or null when there is none).
bool Output::MatchReplaced(const struct stat* replaced, std::string& error) {
  mode_t mode = 0;
  if (replaced != nullptr) {
    mode = replaced->st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (replaced != nullptr && (replaced->st_uid != ::geteuid() || replaced->st_gid != ::getegid())) {
    // Best effort: only root may give a file away, and a file system may refuse; the new file
    // then belongs to whoever writes it.
    const uid_t uid = ::geteuid() == 0 ? replaced->st_uid : static_cast<uid_t>(-1);
    [[maybe_unused]] const int ignored = ::fchown(fd_, uid, replaced->st_gid);
  }
  // After fchown, which clears the set-id bits.
  if (::fchmod(fd_, mode) != 0) {
    error = Reason(shownTarget_, errno);
    Discard();
    return false;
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
      error = Reason(shownTarget_, errno);
      return WriteResult::kFailed;
    }
    if (n == 0) {
      error = Reason(shownTarget_, EIO);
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
      // pwrite ignores the offset of a descriptor opened to append.
      return base_ >= 0 && (::fcntl(fd_, F_GETFL) & O_APPEND) == 0;
    case Kind::kNone:
    case Kind::kStdout:
      return false;
  }
  return false;
}

bool Output::WriteAt(std::uint64_t offset, const void* data, std::size_t size, std::string& error) {
  if (!CanRewrite()) {
    error = Reason(shownTarget_, ESPIPE);
    return false;
  }
  const char* p = static_cast<const char*>(data);
  auto at = static_cast<off_t>(offset) + (kind_ == Kind::kInPlace ? base_ : 0);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_, p, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = Reason(shownTarget_, errno);
      return false;
    }
    if (n == 0) {
      error = Reason(shownTarget_, EIO);
      return false;
    }
    p += n;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool Output::Prepare(std::string& error) {
  switch (kind_) {
    case Kind::kNone:
      error = "no output is open";
      return false;
    case Kind::kStdout:
      return true;
    case Kind::kInPlace:
      return true;
    case Kind::kReplace:
      break;
  }
  // Some file systems report a failed write only here.
  if (::fsync(fd_) != 0) {
    error = Reason(shownTarget_, errno);
    Discard();
    return false;
  }
  return true;
}

bool Output::Finish(std::string& error) {
  if (!Prepare(error)) return false;
  return PlaceAll({this}, error);
}

// An unnamed file gets a hidden name of ours beside the target, to be renamed over it.
bool Output::GiveName(std::string& error) {
  if (!unnamed_) return true;
  const std::string prefix = OwnPrefix(FolderOf(target_), BaseOf(target_));
  std::string made;
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  if (!LinkFresh(self, AT_SYMLINK_FOLLOW, prefix, made)) {
    // Without /proc: linking the descriptor itself needs a privilege that root has.
    const int err = errno;
    bool linked = false;
    for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
      const std::string name = FreshName(prefix);
      if (::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
        made = name;
        linked = true;
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (!linked) {
      error = Reason(shownTarget_, err);
      return false;
    }
  }
  temporary_ = made;
  NotePending(temporary_);
  unnamed_ = false;
  gUnnamedOpen = gUnnamedOpen - 1;
  return true;
}

bool PlaceAll(const std::vector<Output*>& outputs, std::string& error) {
  std::vector<Output*> files;
  for (Output* o : outputs) {
    if (o->kind_ == Output::Kind::kReplace) files.push_back(o);
  }
  // No signal may end the process between the first rename and the last one, nor leave a
  // name of ours that the handler does not know.
  SignalBlock block;
  auto fail = [&](std::vector<std::string>& backups) {
    for (std::string& b : backups) {
      if (!b.empty()) ::unlink(b.c_str());
    }
    for (Output* o : files) o->Discard();
    return false;
  };
  std::vector<std::string> backups(files.size());
  for (Output* o : files) {
    if (!o->GiveName(error)) return fail(backups);
  }
  // With several files, each older target gets a second name first, so that a rename that
  // fails half way can put back what the earlier ones replaced. The last one needs none.
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {
    const Output& o = *files[i];
    if (::access(o.target_.c_str(), F_OK) != 0) continue;
    if (!LinkFresh(o.target_, 0, OwnPrefix(FolderOf(o.target_), BaseOf(o.target_)), backups[i])) {
      // A file system without hard links: put the file in place without a way back.
      backups[i].clear();
    } else {
      NotePending(backups[i]);
    }
  }
  std::size_t placed = 0;
  for (; placed < files.size(); ++placed) {
    Output& o = *files[placed];
    if (::rename(o.temporary_.c_str(), o.target_.c_str()) != 0) {
      error = Reason(o.shownTarget_, errno);
      break;
    }
    ForgetPending(o.temporary_);
    o.temporary_.clear();
  }
  if (placed < files.size()) {
    for (std::size_t i = 0; i < placed; ++i) {
      const Output& o = *files[i];
      if (!backups[i].empty()) {
        if (::rename(backups[i].c_str(), o.target_.c_str()) == 0) backups[i].clear();
      } else {
        ::unlink(o.target_.c_str());
      }
    }
    for (const std::string& b : backups) ForgetPending(b);
    return fail(backups);
  }
  for (std::string& b : backups) {
    if (b.empty()) continue;
    ::unlink(b.c_str());
    ForgetPending(b);
  }
  for (Output* o : files) {
    ::close(o->fd_);
    o->fd_ = -1;
    o->kind_ = Output::Kind::kNone;
    SyncFolder(o->target_);
  }
  for (Output* o : outputs) {
    if (o->kind_ == Output::Kind::kInPlace) {
      const int fd = o->fd_;
      o->fd_ = -1;
      o->kind_ = Output::Kind::kNone;
      if (::close(fd) != 0 && error.empty()) error = Reason(o->shownTarget_, errno);
    } else if (o->kind_ == Output::Kind::kStdout) {
      o->fd_ = -1;
      o->kind_ = Output::Kind::kNone;
    }
  }
  return error.empty();
}

void Output::Discard() {
  if (fd_ >= 0 && kind_ != Kind::kStdout) ::close(fd_);
  fd_ = -1;
  if (unnamed_) gUnnamedOpen = gUnnamedOpen - 1;
  unnamed_ = false;
  if (!temporary_.empty()) {
    SignalBlock block;
    ::unlink(temporary_.c_str());
    ForgetPending(temporary_);
    temporary_.clear();
  }
  kind_ = Kind::kNone;
}

std::string WriteAll(const std::vector<FileBytes>& files) {
  std::vector<Output> outputs(files.size());
  std::vector<Output*> all;
  std::string error;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!outputs[i].Open(files[i].target, error)) return error;
    all.push_back(&outputs[i]);
  }
  for (int streams = 0; streams < 2; ++streams) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (outputs[i].IsStream() != (streams == 1)) continue;
      const std::string& b = files[i].bytes;
      if (outputs[i].Write(b.data(), b.size(), error) != WriteResult::kOk) {
        if (error.empty()) error = Reason(outputs[i].TargetName(), EPIPE);
        return error;
      }
      if (!outputs[i].Prepare(error)) return error;
    }
  }
  if (!PlaceAll(all, error)) return error;
  return {};
}

bool GoesToStandardOutput(const std::string& target) {
  if (target == "-") return true;
  struct stat out {};
  struct stat at {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::stat(target.c_str(), &at) != 0) return false;
  return !S_ISCHR(out.st_mode) && out.st_dev == at.st_dev && out.st_ino == at.st_ino;
}

std::string FlushStandardOutput() {
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return {};
  const int err = errno != 0 ? errno : EIO;
  std::clearerr(stdout);
  return Reason("standard output", err);
}

std::string SystemReason(int err) {
  std::string why = std::strerror(err);
  // "No such file or directory" goes in the middle of our sentence; "EOF..."-like acronyms keep
  // their capitals.
  if (why.size() > 1 && why[0] >= 'A' && why[0] <= 'Z' && !(why[1] >= 'A' && why[1] <= 'Z'))
    why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return why;
}

}  // namespace iqtone::fileio
