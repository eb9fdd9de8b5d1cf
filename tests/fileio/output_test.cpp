/*
 * Drives Output through its whole life: Open on a target, one or more Write calls, then Finish to
 * put the data in place, or Discard or plain destruction to drop it. The checks look at the
 * scratch folder from outside, comparing its listing and the target's bytes before, during and
 * after. Two substitute write functions, steered by globals, produce failures, short writes and
 * interruptions on demand. Whichever temporary is used, the target must hold either its old
 * content or the complete new one.
 */
#include "fileio/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support.h"

namespace {

using iqtone::fileio::Output;
using iqtone::fileio::WriteResult;
using rendertest::ReadFile;
using rendertest::ScratchDir;
using rendertest::WriteFile;

// The mask drops the file type bits and keeps the permissions together with setuid, setgid and
// sticky. A failed stat is recorded without ending the test, and the zeroed struct then yields 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so it is put back on scope exit, even when an ASSERT
// returns early; otherwise later tests would create files under the wrong mask.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Starts 17, 148, 23 and so on. As 131 is odd, each run of 256 bytes holds every byte value once,
// so lost, repeated or shifted blocks show up unless the shift is a multiple of 256.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 17) & 0xFF);
  return s;
}

// Each test runs with the unnamed file (O_TMPFILE) the writer prefers and with the named
// temporary it falls back to.
class FileOutput : public testing::TestWithParam<bool> {
 protected:
  bool Named() const { return GetParam(); }
  // Entries a pending output adds to its folder: its temporary, if it has a name.
  std::size_t Pending() const { return Named() ? 1u : 0u; }
};

INSTANTIATE_TEST_SUITE_P(Temporary, FileOutput, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "Named" : "Unnamed";
                         });

TEST_P(FileOutput, NewFileAppearsOnlyWhenFinishedWithTheUsualPermissions) {
  // The expected modes are 0644, 0640 and 0600. A temporary created with private permissions would
  // pass only the last of these unless its mode is adjusted.
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ScratchDir dir;
    UmaskGuard guard(mask);
    const std::string target = dir / "new.wav";
    const std::string data = Pattern(100000);
    Output out;
    out.SetNamedTemporary(Named());
    std::string error;
    ASSERT_TRUE(out.Open(target, error)) << error;
    ASSERT_EQ(out.Write(data.data(), data.size(), error), WriteResult::kOk) << error;
    // Before the end only the temporary exists, beside the target.
    EXPECT_EQ(::access(target.c_str(), F_OK), -1);
    if (Named()) {
      ASSERT_FALSE(out.TemporaryPath().empty());
      // rfind with position 0 can match only at the start, so this tests for a prefix. Being in
      // the same folder keeps the temporary on the target's file system, which a rename needs.
      EXPECT_EQ(out.TemporaryPath().rfind(dir.path() + "/", 0), 0u) << out.TemporaryPath();
    }
    EXPECT_EQ(dir.List().size(), Pending());
    ASSERT_TRUE(out.Finish(error)) << error;
    EXPECT_EQ(ReadFile(target), data);
    EXPECT_EQ(ModeOf(target), 0666 & ~mask);
    EXPECT_EQ(dir.List().size(), 1u);
  }
}

TEST_P(FileOutput, ReplacingKeepsTheOldFileUntilTheEndAndItsPermissions) {
  ScratchDir dir;
  const std::string target = dir / "keep.wav";
  WriteFile(target, "old contents");
  // A new file under the common umask 022 would get 0604's neighbour 0644, so finding 0604
  // afterwards shows that the mode came from the replaced file.
  ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
  // Run as root (as here and in CI), a replaced file must not silently become root's.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 1234, 2345), 0);
  }
  const std::string data = Pattern(70000);
  Output out;
  out.SetNamedTemporary(Named());
  std::string error;
  ASSERT_TRUE(out.Open(target, error)) << error;
  ASSERT_EQ(out.Write(data.data(), data.size(), error), WriteResult::kOk) << error;
  EXPECT_EQ(ReadFile(target), "old contents");
  ASSERT_TRUE(out.Finish(error)) << error;
  EXPECT_EQ(ReadFile(target), data);
  EXPECT_EQ(ModeOf(target), 0604u);
  EXPECT_EQ(dir.List().size(), 1u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
  }
}

// Injected write failures: the first call writes part of the data, a later one fails.
std::size_t gWriteBudget = 0;
int gWriteErrno = 0;
// Hands out gWriteBudget bytes across calls, giving a short count when the budget runs low and -1
// with gWriteErrno once it is gone. Both globals must be set before each use, since the budget
// stays drained.
ssize_t FailingWrite(int fd, const void* data, std::size_t size) {
  if (gWriteBudget == 0) {
    errno = gWriteErrno;
    return -1;
  }
  const std::size_t n = size < gWriteBudget ? size : gWriteBudget;
  gWriteBudget -= n;
  return ::write(fd, data, n);
}

TEST_P(FileOutput, FailureInTheMiddleLeavesNothingAndTheOldFileIntact) {
  for (int err : {ENOSPC, EIO, EFBIG}) {
    SCOPED_TRACE(std::strerror(err));
    for (bool existing : {false, true}) {
      ScratchDir dir;
      const std::string target = dir / "x.wav";
      if (existing) WriteFile(target, "precious");
      const auto before = dir.List();
      Output out;
      out.SetNamedTemporary(Named());
      out.SetWriteFunction(FailingWrite);
      // The first 22000 bytes fit and leave 8000. The second Write gets those 8000 through, then
      // fails with 14000 still to go, so the error arrives after a partial success.
      gWriteBudget = 30000;
      gWriteErrno = err;
      std::string error;
      ASSERT_TRUE(out.Open(target, error)) << error;
      const std::string data = Pattern(22000);
      EXPECT_EQ(out.Write(data.data(), data.size(), error), WriteResult::kOk);
      EXPECT_EQ(out.Write(data.data(), data.size(), error), WriteResult::kFailed);
      EXPECT_NE(error.find(iqtone::fileio::SystemReason(err)), std::string::npos) << error;
      EXPECT_NE(error.find(target), std::string::npos) << error;
      // The listing is compared while the object still exists, so the cleanup must come from
      // Discard and not from the destructor.
      out.Discard();
      EXPECT_EQ(dir.List(), before);
      if (existing) {
        EXPECT_EQ(ReadFile(target), "precious");
      }
    }
  }
}

TEST_P(FileOutput, AbandonedOutputRemovesItsTemporary) {
  ScratchDir dir;
  const std::string target = dir / "x.wav";
  WriteFile(target, "precious");
  {
    // The inner scope ends without Finish or Discard, leaving the destructor alone to clean up.
    // While it is open the folder holds one entry with the unnamed file and two with the named
    // one.
    Output out;
    out.SetNamedTemporary(Named());
    std::string error;
    ASSERT_TRUE(out.Open(target, error)) << error;
    const std::string data = Pattern(5000);
    ASSERT_EQ(out.Write(data.data(), data.size(), error), WriteResult::kOk);
    EXPECT_EQ(dir.List().size(), 1u + Pending());
  }
  EXPECT_EQ(dir.List().size(), 1u);
  EXPECT_EQ(ReadFile(target), "precious");
}

// Writes at most 7 bytes per call and is interrupted every other call.
int gCalls = 0;
// For 9999 bytes this takes 1429 successful calls, the last writing 3 bytes, with an EINTR between
// each pair. gCalls is not reset, so a second run in the same process may meet the interruption
// first.
ssize_t ChoppyWrite(int fd, const void* data, std::size_t size) {
  if (++gCalls % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, data, size < 7 ? size : 7);
}

TEST_P(FileOutput, ShortAndInterruptedWritesLoseNoBytes) {
  ScratchDir dir;
  const std::string target = dir / "x.wav";
  const std::string data = Pattern(9999);
  Output out;
  out.SetNamedTemporary(Named());
  out.SetWriteFunction(ChoppyWrite);
  std::string error;
  ASSERT_TRUE(out.Open(target, error)) << error;
  ASSERT_EQ(out.Write(data.data(), data.size(), error), WriteResult::kOk) << error;
  ASSERT_TRUE(out.Finish(error)) << error;
  EXPECT_EQ(ReadFile(target), data);
}

TEST_P(FileOutput, UnusableTargetsFailAtOnceAndCreateNothing) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  WriteFile(dir / "plain", "x");
  struct Case {
    std::string target;
    int err;
  };
  const Case cases[] = {
      {dir / "missing/x.wav", ENOENT},
      {dir / "sub", EISDIR},
      {dir / "sub/", EISDIR},
      {dir / "plain/x.wav", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Taken afresh for each case and compared after Open alone: the refusal must come before any
    // data is offered, with no stray entry left.
    const auto before = dir.List();
    Output out;
    out.SetNamedTemporary(Named());
    std::string error;
    EXPECT_FALSE(out.Open(c.target, error));
    EXPECT_NE(error.find(iqtone::fileio::SystemReason(c.err)), std::string::npos) << error;
    EXPECT_EQ(dir.List(), before);
  }
}

TEST_P(FileOutput, SymlinkKeepsPointingAtTheReplacedFile) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  WriteFile(dir / "real/x.wav", "old");
  // A relative link is resolved from the folder that holds it, not from the working directory, so
  // the writer has to follow it the same way.
  ASSERT_EQ(::symlink("real/x.wav", (dir / "link.wav").c_str()), 0);
  Output out;
  out.SetNamedTemporary(Named());
  std::string error;
  ASSERT_TRUE(out.Open(dir / "link.wav", error)) << error;
  ASSERT_EQ(out.Write("new", 3, error), WriteResult::kOk);
  ASSERT_TRUE(out.Finish(error)) << error;
  struct stat st {};
  // lstat examines the link itself; stat would follow it and report a regular file even if the
  // link had survived.
  ASSERT_EQ(::lstat((dir / "link.wav").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir / "real/x.wav"), "new");
}

TEST_P(FileOutput, SpecialFilesAreWrittenInPlaceNotReplaced) {
  // A FIFO stands in for /dev/null and the like: renaming over it would destroy it.
  ScratchDir dir;
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The reader must be opened first: opening a FIFO for writing otherwise blocks, or fails with
  // ENXIO when non-blocking. O_NONBLOCK lets this end open with no writer present.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Output out;
  out.SetNamedTemporary(Named());
  std::string error;
  ASSERT_TRUE(out.Open(fifo, error)) << error;
  EXPECT_TRUE(out.TemporaryPath().empty());
  ASSERT_EQ(out.Write("hello", 5, error), WriteResult::kOk) << error;
  ASSERT_TRUE(out.Finish(error)) << error;
  char got[16] = {};
  // The five bytes wait in the pipe because the reader stays open. The zero-filled buffer supplies
  // the terminator that the string comparison needs.
  EXPECT_EQ(::read(reader, got, sizeof got), 5);
  EXPECT_STREQ(got, "hello");
  ::close(reader);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(dir.List().size(), 1u);
}

}  // namespace
