// What iqtone-calibrate does to the files it is told to write: every kind of target handled as
// it should be, nothing of the user's lost when a run fails, no partial file after a signal, and
// lost standard output reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../render/support.h"
#include "measure/loopprofile.h"

namespace {

using rendertest::Invocation;
using rendertest::ReadFile;
using rendertest::Result;
using rendertest::RunProgram;
using rendertest::ScratchDir;
using rendertest::WriteFile;

Result Calibrate(std::vector<std::string> args) {
  return RunProgram(Invocation(std::move(args)).Program(IQTONE_CALIBRATE_EXE));
}

bool OneErrorLine(const std::string& err, const char* program = "iqtone-calibrate: ") {
  return err.rfind(program, 0) == 0 && !err.empty() && err.back() == '\n' &&
         err.find('\n') == err.size() - 1;
}

struct stat LstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

bool IsWav(const std::string& bytes) {
  return bytes.size() > 44 && bytes.compare(0, 4, "RIFF") == 0;
}

TEST(CalibrateFiles, EveryKindOfTargetIsWrittenAsItShouldBe) {
  ScratchDir dir;
  const bool root = ::geteuid() == 0;
  ASSERT_TRUE(Calibrate({"--write-stimulus", dir / "stim.wav"}).Exited(0));
  const std::string stimulus = ReadFile(dir / "stim.wav");
  ASSERT_TRUE(IsWav(stimulus));

  // A symlink is written through and stays a link.
  WriteFile(dir / "real.wav", "old");
  ASSERT_EQ(::symlink("real.wav", (dir / "link.wav").c_str()), 0);
  ASSERT_TRUE(Calibrate({"--write-stimulus", dir / "link.wav"}).Exited(0));
  EXPECT_TRUE(S_ISLNK(LstatOf(dir / "link.wav").st_mode));
  EXPECT_EQ(ReadFile(dir / "real.wav"), stimulus);

  // Another owner's private file stays private and theirs.
  WriteFile(dir / "theirs.wav", "old");
  ASSERT_EQ(::chmod((dir / "theirs.wav").c_str(), 0600), 0);
  if (root) {
    ASSERT_EQ(::chown((dir / "theirs.wav").c_str(), 1234, 2345), 0);
  } else {
    std::printf("not root: a file of another owner is not made, only its mode is checked\n");
  }
  ASSERT_TRUE(Calibrate({"--write-stimulus", dir / "theirs.wav"}).Exited(0));
  EXPECT_EQ(LstatOf(dir / "theirs.wav").st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(LstatOf(dir / "theirs.wav").st_uid, 1234u);
    EXPECT_EQ(LstatOf(dir / "theirs.wav").st_gid, 2345u);
  }
  EXPECT_EQ(ReadFile(dir / "theirs.wav"), stimulus);

  // /dev/null stays the device for the whole system.
  ASSERT_TRUE(Calibrate({"--write-stimulus", "/dev/null"}).Exited(0));
  EXPECT_TRUE(S_ISCHR(LstatOf("/dev/null").st_mode));
  EXPECT_EQ(LstatOf("/dev/null").st_rdev, makedev(1, 3));

  // A FIFO gets the whole file as a stream and stays a FIFO.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::string streamed;
  std::thread reader([&] { streamed = ReadFile(dir / "fifo"); });
  const Result fifo = Calibrate({"--write-stimulus", dir / "fifo"});
  reader.join();
  EXPECT_TRUE(fifo.Exited(0)) << fifo.Describe();
  EXPECT_EQ(streamed, stimulus);
  EXPECT_TRUE(S_ISFIFO(LstatOf(dir / "fifo").st_mode));

  // /dev/stdout is the caller's standard output, written where it stands; the link stays.
  WriteFile(dir / "out", "");
  const Result out = RunProgram(Invocation({"--write-stimulus", "/dev/stdout", "--json"})
                                    .Program(IQTONE_CALIBRATE_EXE)
                                    .StdoutTo(dir / "out"));
  EXPECT_TRUE(out.Exited(0)) << out.Describe();
  EXPECT_EQ(ReadFile(dir / "out"), stimulus);
  EXPECT_TRUE(S_ISLNK(LstatOf("/dev/stdout").st_mode));

  // A folder is refused with one line.
  const Result folder = Calibrate({"--write-stimulus", dir.path()});
  EXPECT_TRUE(folder.Exited(1)) << folder.Describe();
  EXPECT_TRUE(OneErrorLine(folder.err)) << folder.err;
  EXPECT_TRUE(S_ISDIR(LstatOf(dir.path()).st_mode));
}

// A file sent to standard output ("-" or /dev/stdout, here a file or a pipe) is all that
// standard output gets: the report then goes to standard error, and the bytes read back are
// the stimulus or a profile that the reader takes, nothing after them.
TEST(CalibrateFiles, AFileOnStandardOutputStaysWhole) {
  ScratchDir dir;
  ASSERT_TRUE(Calibrate({"--write-stimulus", dir / "stim.wav"}).Exited(0));
  const std::string stimulus = ReadFile(dir / "stim.wav");
  const std::string fit = dir / "card.json";
  ASSERT_TRUE(Calibrate({"--recording", dir / "stim.wav", "-o", fit}).Exited(0));
  struct Case {
    std::vector<std::string> args;
    bool profile;         // else the stimulus
    const char* reports;  // on standard error
  };
  const Case cases[] = {
      {{"--write-stimulus", "-"}, false, "Stimulus of"},
      {{"--write-stimulus", "/dev/stdout"}, false, "Stimulus of"},
      {{"--recording", dir / "stim.wav", "-o", "/dev/stdout"}, true, "Profile written to"},
      {{"--recording", dir / "stim.wav", "-o", "-", "--json"}, true, "\"profile\":\"-\""},
  };
  for (const Case& c : cases) {
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(c.args.back() + (pipe ? " into a pipe" : " into a file"));
      std::string command;
      for (const std::string& a : c.args) command += " '" + a + "'";
      command = "'" + std::string(IQTONE_CALIBRATE_EXE) + "'" + command;
      if (pipe) command += " | cat";
      const Result r =
          RunProgram(Invocation({"-c", command + " > '" + (dir / "out") + "'"}).Program("/bin/sh"));
      ASSERT_TRUE(r.Exited(0)) << r.Describe();
      EXPECT_NE(r.err.find(c.reports), std::string::npos) << r.err;
      const std::string out = ReadFile(dir / "out");
      if (c.profile) {
        const auto read = iqtone::measure::ParseProfile(out, 48000);
        EXPECT_TRUE(read.profile) << read.error;
      } else {
        EXPECT_EQ(out, stimulus);
      }
    }
  }
  EXPECT_TRUE(S_ISLNK(LstatOf("/dev/stdout").st_mode));
}

// A run that fails on one of its files, the profile's folder missing or the plot's device full
// (once a raw libpng line): one line of ours, and the curve, plot and profile of an earlier run
// are still there.
TEST(CalibrateFiles, AFailedRunKeepsTheUsersFiles) {
  ScratchDir dir;
  ASSERT_TRUE(Calibrate({"--write-stimulus", dir / "stim.wav"}).Exited(0));
  struct Case {
    std::string profile, plot, names;
  };
  const Case cases[] = {
      {dir / "nodir/p.json", dir / "p.png", "nodir/p.json"},
      {dir / "p.json", dir / "full.png", "full.png"},
  };
  ASSERT_EQ(::symlink("/dev/full", (dir / "full.png").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    WriteFile(dir / "c.csv", "keep\n");
    WriteFile(dir / "p.png", "keep\n");
    WriteFile(dir / "p.json", "keep\n");
    const auto before = dir.List();
    const Result r = Calibrate({"--recording", dir / "stim.wav", "-o", c.profile, "--curve",
                                dir / "c.csv", "--plot", c.plot});
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("libpng"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir / "c.csv"), "keep\n");
    EXPECT_EQ(ReadFile(dir / "p.png"), "keep\n");
    EXPECT_EQ(ReadFile(dir / "p.json"), "keep\n");
    EXPECT_EQ(dir.List(), before);
  }
}

// SIGTERM or SIGINT at any moment of writing the stimulus: the folder then holds the old file
// or the complete new one, and nothing else.
TEST(CalibrateFiles, SignalsWhileWritingLeaveNoPartialFile) {
  ScratchDir dir;
  ASSERT_TRUE(Calibrate({"--write-stimulus", dir / "ref.wav"}).Exited(0));
  const std::string stimulus = ReadFile(dir / "ref.wav");
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int sig = attempt % 2 == 0 ? SIGTERM : SIGINT;
    SCOPED_TRACE(attempt);
    ScratchDir run;
    ScratchDir capture;
    WriteFile(run / "stim.wav", "old");
    const pid_t pid = rendertest::StartProgram({"--write-stimulus", run / "stim.wav"},
                                               capture.path(), IQTONE_CALIBRATE_EXE);
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt * 4));
    ::kill(pid, sig);
    rendertest::WaitWithTimeout(pid, 60);
    const auto left = run.List();
    EXPECT_EQ(left.size(), 1u);
    const std::string now = ReadFile(run / "stim.wav");
    EXPECT_TRUE(now == "old" || now == stimulus) << now.size() << " bytes";
  }
}

TEST(CalibrateFiles, LostStandardOutputIsAFailure) {
  ScratchDir dir;
  ASSERT_TRUE(Calibrate({"--write-stimulus", dir / "stim.wav"}).Exited(0));
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* prefix;
  };
  const Case cases[] = {
      {IQTONE_CALIBRATE_EXE,
       {"--recording", dir / "stim.wav", "-o", dir / "p.json", "--json"},
       "iqtone-calibrate: "},
      {IQTONE_CALIBRATE_EXE, {"--write-stimulus", dir / "again.wav"}, "iqtone-calibrate: "},
      {IQTONE_ANALYZE_EXE, {dir / "stim.wav"}, "iqtone-analyze: "},
      {IQTONE_ANALYZE_EXE, {dir / "stim.wav", "--json"}, "iqtone-analyze: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Result r = RunProgram(Invocation(c.args).Program(c.program).StdoutTo("/dev/full"));
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_TRUE(OneErrorLine(r.err, c.prefix)) << r.err;
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
  }
}

// A legal Linux file name that is no UTF-8 (Latin-1) once aborted the program; now the profile
// and both JSON reports are valid UTF-8 and the stray byte is said.
TEST(CalibrateFiles, NamesThatAreNoUtf8GiveValidJson) {
  ScratchDir dir;
  const std::string name = dir / "r\xff.wav";
  ASSERT_TRUE(Calibrate({"--write-stimulus", name}).Exited(0));
  const Result fit = Calibrate({"--recording", name, "-o", dir / "p.json", "--json"});
  EXPECT_TRUE(fit.Exited(0)) << fit.Describe();
  EXPECT_NE(fit.err.find("not UTF-8"), std::string::npos) << fit.err;
  const std::string profile = ReadFile(dir / "p.json");
  EXPECT_NE(profile.find("r\xEF\xBF\xBD.wav"), std::string::npos) << profile;
  const Result analyzed = RunProgram(Invocation({"--json", name}).Program(IQTONE_ANALYZE_EXE));
  EXPECT_TRUE(analyzed.Exited(0)) << analyzed.Describe();
  EXPECT_NE(analyzed.out.find("r\xEF\xBF\xBD.wav"), std::string::npos) << analyzed.out;
  EXPECT_NE(analyzed.err.find("not UTF-8"), std::string::npos) << analyzed.err;
  for (const std::string* text : {&fit.out, &profile, &analyzed.out}) {
    EXPECT_EQ(text->find('\xff'), std::string::npos);
  }
}

// An argument with a newline or stray bytes in it still gives one line of UTF-8 on standard error.
TEST(CalibrateFiles, ErrorsQuotingArgumentsStayOneLine) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* prefix;
  };
  const Case cases[] = {
      {IQTONE_CALIBRATE_EXE, {"--recording", "a\nb.wav", "-o", "p.json"}, "iqtone-calibrate: "},
      {IQTONE_ANALYZE_EXE, {"a\nb\xff.wav"}, "iqtone-analyze: "},
      {IQTONE_RENDER_EXE, {"\n-6s"}, "iqtone-render: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    const Result r = RunProgram(Invocation(c.args).Program(c.program));
    EXPECT_FALSE(r.Exited(0)) << r.Describe();
    EXPECT_TRUE(OneErrorLine(r.err, c.prefix)) << r.err;
    EXPECT_EQ(r.err.find('\xff'), std::string::npos) << r.err;
  }
}

}  // namespace
