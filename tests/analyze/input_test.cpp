// The real iqtone-analyze recording a live input of the private test server: a signal made by
// the measurement tests' own generator, played into the test sink with pacat, measured from the
// sink's monitor as from the file; devices that are not there, a server that goes away, Ctrl-C.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../audio/sound_test_support.h"
#include "../render/support.h"
#include "analyze_support.h"

namespace {

using analyzetest::JsonNumber;
using analyzetest::OneErrorLine;
using analyzetest::ToneFrequencies;
using iqtone::measure::SampleFormat;
using measuretest::GenSignal;
using rendertest::Invocation;
using rendertest::Result;
using rendertest::ScratchDir;

const std::string kAnalyzer = IQTONE_ANALYZE_EXE;

Result Analyze(std::vector<std::string> args) {
  return rendertest::RunProgram(Invocation(std::move(args)).Program(kAnalyzer));
}

// The analyzer in the background, its output and errors into files, ended and awaited by its
// process id.
class Background {
 public:
  Background(const ScratchDir& dir, const std::vector<std::string>& args)
      : out_(dir / "out"), err_(dir / "err") {
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::dup2(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
    ::dup2(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(kAnalyzer.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kAnalyzer.c_str(), argv.data());
    ::_exit(127);
  }
  ~Background() {
    if (pid_ > 0) Wait(0, SIGKILL);
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // Sends sig (none for 0) and waits up to seconds for the end; the result, or a status of -1
  // when the program had to be killed.
  Result Wait(int seconds, int sig = 0) {
    Result r;
    if (sig != 0) ::kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (::waitpid(pid_, &r.status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        r.status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    r.out = rendertest::ReadFile(out_);
    r.err = rendertest::ReadFile(err_);
    return r;
  }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
};

// The acceptance check: the same signal through the sink and its monitor reads as from the file.
TEST(AnalyzeInput, MeasuresWhatIsPlayedAsItMeasuresTheFile) {
  ScratchDir dir;
  GenSignal s{48000,
              SampleFormat::kS16,
              40 * 48000,
              {{1000.25L, -6, 0}, {-3000.5L, -20, 0.3L}},
              {0.2L, 1.0L, 0.0L}};
  analyzetest::WriteSound(dir / "played.wav", s, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  ChildProcess player({"pacat", "-d", "iqtest", "--file-format=wav", dir / "played.wav"});
  ASSERT_TRUE(player.Started());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Result live =
      Analyze({"--json", "--input", "iqtest.monitor", "--start", "1", "--seconds", "5"});
  const Result file = Analyze({"--json", "--start", "10", "--seconds", "5", dir / "played.wav"});
  ASSERT_TRUE(live.Exited(0)) << live.Describe();
  ASSERT_TRUE(file.Exited(0)) << file.Describe();
  EXPECT_EQ(live.err, "");
  EXPECT_NE(live.out.find("\"container\":\"live input\""), std::string::npos) << live.out;
  EXPECT_EQ(JsonNumber(live.out, "rate"), 48000);
  EXPECT_EQ(JsonNumber(live.out, "frames"), 5 * 48000);
  EXPECT_EQ(JsonNumber(live.out, "startSeconds"), 1);
  const std::vector<double> heard = ToneFrequencies(live.out);
  const std::vector<double> read = ToneFrequencies(file.out);
  ASSERT_EQ(heard.size(), 2u) << live.out;
  ASSERT_EQ(read.size(), 2u) << file.out;
  std::size_t liveAt = 0;
  std::size_t fileAt = 0;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("tone " + std::to_string(i + 1));
    EXPECT_NEAR(heard[static_cast<std::size_t>(i)], read[static_cast<std::size_t>(i)], 0.01);
    liveAt = live.out.find("\"levelDbfs\":", liveAt + 1);
    fileAt = file.out.find("\"levelDbfs\":", fileAt + 1);
    EXPECT_NEAR(JsonNumber(live.out, "levelDbfs", liveAt),
                JsonNumber(file.out, "levelDbfs", fileAt), 0.05);
    EXPECT_NEAR(JsonNumber(live.out, "imageDbc", liveAt), JsonNumber(file.out, "imageDbc", fileAt),
                0.5);
  }
  const std::size_t liveIm = live.out.find("\"imbalance\"");
  const std::size_t fileIm = file.out.find("\"imbalance\"");
  EXPECT_NEAR(JsonNumber(live.out, "gainDb", liveIm), JsonNumber(file.out, "gainDb", fileIm),
              0.001);
  EXPECT_NEAR(JsonNumber(live.out, "phaseDeg", liveIm), JsonNumber(file.out, "phaseDeg", fileIm),
              0.01);
}

// Recordings that succeed besides the played one: the default input, a silent monitor (its
// noise floor is a reading like any other), and a rate the server gets by resampling, said once.
TEST(AnalyzeInput, RecordsTheDefaultASilentInputAndSaysWhenTheServerResamples) {
  struct Case {
    std::vector<std::string> args;
    double rate;
    std::string says;  // on standard error; empty: nothing
  };
  const std::vector<Case> cases = {
      {{"--input", "default"}, 48000, ""},
      {{"--input", "Monitor of iqtone second test sink", "--format", "s24"}, 48000, ""},
      {{"--input", "iqtest2.monitor", "--rate", "96000", "--format", "s16"},
       96000,
       "the sound server resamples: 'iqtest2.monitor' runs at 48000 Hz and is recorded at 96000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--json", "--seconds", "1"});
    const Result r = Analyze(args);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(JsonNumber(r.out, "rate"), c.rate);
    EXPECT_EQ(JsonNumber(r.out, "frames"), c.rate);
    if (c.says.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
}

TEST(AnalyzeInput, ADeviceThatIsNotThereEndsWithOneLine) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"iqtest3.monitor", "'iqtest3.monitor'"},
      {"odd\tname\x01\n", "'odd\\x09name\\x01\\x0a'"},
      {std::string(100000, 'x'), "... (100000 bytes)'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const Result r = Analyze({"--input", c.name, "--seconds", "1"});
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
    EXPECT_NE(r.err.find("there is no input device '"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// The server killed while recording: one line, exit status 1, nothing half-measured printed.
TEST(AnalyzeInput, AServerThatGoesAwayWhileRecordingEndsWithOneLine) {
  ASSERT_NE(std::getenv("IQTONE_TEST_SERVER_CTL"), nullptr);
  ScratchDir dir;
  Background analyzer(dir, {"--input", "iqtest.monitor", "--seconds", "60"});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(ServerCtl("stop"));
  const Result r = analyzer.Wait(20);
  ASSERT_TRUE(ServerCtl("start"));
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
  EXPECT_NE(r.err.find("the sound server went away while recording 'iqtest.monitor'"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

// A recording stopped for longer than the server holds for it (1.4 s at 384000 f32): the server
// drops frames within the stretch, which is then not measured: one line, exit status 1.
TEST(AnalyzeInput, AGapWithinTheStretchIsNotMeasured) {
  ScratchDir dir;
  Background analyzer(dir, {"--json", "--input", "iqtest.monitor", "--rate", "384000", "--start",
                            "1", "--seconds", "8"});
  std::this_thread::sleep_for(std::chrono::seconds(4));
  analyzer.Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  analyzer.Signal(SIGCONT);
  const Result r = analyzer.Wait(30);
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  // The line before says that the 48000 Hz sink is resampled.
  const std::size_t last = r.err.rfind('\n', r.err.size() - 2);
  const std::string said = r.err.substr(last == std::string::npos ? 0 : last + 1);
  EXPECT_TRUE(OneErrorLine(said)) << r.err;
  EXPECT_NE(said.find("were lost within the stretch measured: nothing is measured"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

// Ctrl-C ends the recording as it ends the reading of a stream: what came is measured.
TEST(AnalyzeInput, CtrlCEndsTheRecordingAndWhatCameIsMeasured) {
  ScratchDir dir;
  Background analyzer(dir, {"--json", "--input", "iqtest.monitor"});
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const Result r = analyzer.Wait(20, SIGINT);
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_NE(r.out.find("\"interrupted\":true"), std::string::npos) << r.out;
  EXPECT_GE(JsonNumber(r.out, "frames"), 1024);
  EXPECT_LE(JsonNumber(r.out, "frames"), 4 * 48000);
}

}  // namespace
