// Every output of a run at once, through every kind of target, and what signals and killed
// runs leave behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fileio/output.h"
#include "support.h"

namespace {

using iqtone::fileio::FileBytes;
using iqtone::fileio::Output;
using iqtone::fileio::WriteAll;
using iqtone::fileio::WriteResult;
using rendertest::ReadFile;
using rendertest::ScratchDir;
using rendertest::WriteFile;

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Each kind of target a user may name, written with one file and read back where it went.
TEST(FileWriteAll, EveryKindOfTargetRoundTrips) {
  ScratchDir dir;
  const bool root = ::geteuid() == 0;
  WriteFile(dir / "old.json", "old");
  ASSERT_EQ(::chmod((dir / "old.json").c_str(), 0600), 0);
  if (root) {
    ASSERT_EQ(::chown((dir / "old.json").c_str(), 4321, 4322), 0);
  }
  WriteFile(dir / "real.csv", "old");
  ASSERT_EQ(::symlink("real.csv", (dir / "link.csv").c_str()), 0);
  ASSERT_EQ(::symlink("made.csv", (dir / "dangling.csv").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  const std::string error = WriteAll({{dir / "new.json", "new"},
                                      {dir / "old.json", "replaced"},
                                      {dir / "link.csv", "through"},
                                      {dir / "dangling.csv", "created"},
                                      {dir / "fifo", "streamed"},
                                      {"/dev/null", "gone"}});
  ASSERT_EQ(error, "");
  EXPECT_EQ(ReadFile(dir / "new.json"), "new");
  EXPECT_EQ(ReadFile(dir / "old.json"), "replaced");
  EXPECT_EQ(StatOf(dir / "old.json").st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(StatOf(dir / "old.json").st_uid, 4321u);
    EXPECT_EQ(StatOf(dir / "old.json").st_gid, 4322u);
  }
  EXPECT_TRUE(S_ISLNK(StatOf(dir / "link.csv").st_mode));
  EXPECT_EQ(ReadFile(dir / "real.csv"), "through");
  EXPECT_TRUE(S_ISLNK(StatOf(dir / "dangling.csv").st_mode));
  EXPECT_EQ(ReadFile(dir / "made.csv"), "created");
  char got[32] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 8);
  EXPECT_STREQ(got, "streamed");
  ::close(reader);
  EXPECT_TRUE(S_ISFIFO(StatOf(dir / "fifo").st_mode));
  const struct stat null = StatOf("/dev/null");
  EXPECT_TRUE(S_ISCHR(null.st_mode));
  EXPECT_EQ(null.st_rdev, makedev(1, 3));
  // Nothing but what was asked for.
  EXPECT_EQ(dir.List().size(), 7u);
}

// A run whose last output cannot be written leaves every earlier target as it was.
TEST(FileWriteAll, AFailureAnywherePutsNothingInPlaceAndRemovesNothing) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  WriteFile(dir / "c.csv", "keep");
  WriteFile(dir / "p.png", "keep");
  struct Case {
    const char* name;
    std::string bad;
  };
  const Case cases[] = {
      {"missing folder", dir / "nodir/p.json"},
      {"a folder", dir / "folder"},
      {"below a file", dir / "c.csv/p.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = dir.List();
    const std::string error =
        WriteAll({{dir / "c.csv", "new"}, {dir / "p.png", "new"}, {c.bad, "new"}});
    EXPECT_NE(error.find(c.bad), std::string::npos) << error;
    EXPECT_EQ(ReadFile(dir / "c.csv"), "keep");
    EXPECT_EQ(ReadFile(dir / "p.png"), "keep");
    EXPECT_EQ(dir.List(), before);
  }
}

// A child that writes target and ends by sig while its file is open; named: the fallback
// temporary, else the unnamed file.
void DieWhileWriting(const std::string& target, int sig, bool named) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(STDERR_FILENO);
    iqtone::fileio::InstallInterruptCleanup("test", false);
    Output out;
    out.SetNamedTemporary(named);
    std::string error;
    if (!out.Open(target, error) || out.Write("partial", 7, error) != WriteResult::kOk) _exit(3);
    ::raise(sig);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
}

TEST(FileWriteAll, SignalsAndKilledRunsLeaveNothingBehind) {
  struct Case {
    int sig;
    bool named;
    std::size_t left;  // entries in the folder after the death, the old target included
  };
  // SIGKILL cannot be caught: an unnamed file vanishes with the process, a named one stays
  // until the next run that writes the same target sweeps it.
  const Case cases[] = {{SIGTERM, true, 1},  {SIGINT, true, 1},   {SIGHUP, true, 1},
                        {SIGTERM, false, 1}, {SIGKILL, false, 1}, {SIGKILL, true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + (c.named ? " named" : " unnamed"));
    ScratchDir dir;
    WriteFile(dir / "x.wav", "precious");
    DieWhileWriting(dir / "x.wav", c.sig, c.named);
    EXPECT_EQ(dir.List().size(), c.left);
    EXPECT_EQ(ReadFile(dir / "x.wav"), "precious");
    ASSERT_EQ(WriteAll({{dir / "x.wav", "next"}}), "");
    EXPECT_EQ(dir.List().size(), 1u);
    EXPECT_EQ(ReadFile(dir / "x.wav"), "next");
  }
}

TEST(FileWriteAll, AFullStandardOutputIsAFailure) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipeFds[0]);
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) _exit(3);
    std::printf("a report\n");
    const std::string stdio = iqtone::fileio::FlushStandardOutput();
    const std::string raw = WriteAll({{"-", "raw"}});
    const std::string both = stdio + "|" + raw;
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], both.data(), both.size());
    _exit(0);
  }
  ::close(pipeFds[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(got,
            "cannot write standard output: no space left on device; free some space or choose "
            "another place|"
            "cannot write standard output: no space left on device; free some space or choose "
            "another place");
}

}  // namespace
