// Runs the real iqtone-render as a separate process: the synthesizer's state is process-wide,
// and exit codes, signals and files are what a user sees.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "fileio/output.h"
#include "support.h"

namespace {

using rendertest::Invocation;
using rendertest::ParseWav;
using rendertest::ReadFile;
using rendertest::Result;
using rendertest::RunProgram;
using rendertest::Samples;
using rendertest::ScratchDir;
using rendertest::SynthStream;
using rendertest::Wav;
using rendertest::WriteFile;

constexpr double kRate = 48000.0;
constexpr double kFullTone = 16000.0;  // one tone at 100 % before filtering

bool OneErrorLine(const std::string& err) {
  return err.rfind("iqtone-render: ", 0) == 0 && !err.empty() && err.back() == '\n' &&
         err.find('\n') == err.size() - 1;
}

// ---- command line ----

TEST(RenderProgram, BadCommandLinesExitTwoWithOneLineAndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string names;  // what the message must mention
  };
  const std::vector<Case> cases = {
      {{"--f1", "30000", "--seconds", "1"}, "--f1 must be an integer from -24000 to 24000 Hz"},
      {{"--f2", "12.5", "--seconds", "1"}, "--f2 must be an integer from -24000 to 24000 Hz"},
      {{"--a1", "101", "--seconds", "1"}, "--a1 must be an integer from 0 to 100"},
      {{"--a2", "-5", "--seconds", "1"}, "--a2 must be an integer from 0 to 100"},
      {{"--delay", "250", "--seconds", "1"}, "--delay must be an integer from -200 to 200"},
      {{"--seconds", "abc"}, "--seconds must be a number from 0 to 1000000"},
      {{"--frames", "99999999999999999999999"}, "--frames must be an integer from 0 to"},
      {{"--seconds", "1", "--frames", "10"}, "--seconds and --frames"},
      {{"--f1", "5", "--f1", "6", "--seconds", "1"}, "--f1 is given more than once"},
      {{"--frames", "10", "--loud"}, "--loud"},
      {{"--frames", "10", "--delay=0.5"}, "--delay must be an integer from -200 to 200"},
      {{}, "--seconds S or --frames N"},
      {{"--rate", "96000", "--seconds", "1"}, "--rate is only for the precise mode; add --precise"},
      {{"--precise", "--f1", "1000.0001", "--seconds", "1"}, "--f1 must be a number from"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ScratchDir dir;
    WriteFile(dir / "keep.wav", "precious");
    const auto before = dir.List();
    for (const std::string target : {"keep.wav", "new.wav"}) {
      auto args = c.args;
      args.push_back("-o");
      args.push_back(dir / target);
      const Result r = RunProgram(Invocation(args));
      EXPECT_TRUE(r.Exited(2)) << r.Describe();
      EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
      EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(dir.List(), before);
      EXPECT_EQ(ReadFile(dir / "keep.wav"), "precious");
    }
  }
  // Without -o nothing can be written at all; the message says how to give the output.
  const Result r = RunProgram(Invocation({"--seconds", "1"}));
  EXPECT_TRUE(r.Exited(2)) << r.Describe();
  EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
  EXPECT_NE(r.err.find("-o FILE.wav"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(RenderProgram, HelpAndVersionGoToStandardOutput) {
  const Result help = RunProgram(Invocation({"--f1", "99999", "--help"}));
  EXPECT_TRUE(help.Exited(0)) << help.Describe();
  EXPECT_EQ(help.out.rfind("Usage: iqtone-render", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");

  const Result version = RunProgram(Invocation({"--version"}));
  EXPECT_TRUE(version.Exited(0)) << version.Describe();
  EXPECT_EQ(version.out, std::string("iqtone-render ") + IQTONE_PROJECT_VERSION + "\n");
  EXPECT_EQ(version.err, "");
}

// ---- the stream ----

struct Settings {
  int f1, a1, f2, a2, delay;
  std::vector<std::string> Args() const {
    return {"--f1", std::to_string(f1), "--a1",    std::to_string(a1),   "--f2", std::to_string(f2),
            "--a2", std::to_string(a2), "--delay", std::to_string(delay)};
  }
};

std::string Sox(const std::vector<std::string>& args) {
  const Result r = RunProgram(Invocation(args).Program(IQTONE_SOX));
  EXPECT_TRUE(r.Exited(0)) << "sox " << ::testing::PrintToString(args) << ": " << r.Describe();
  return r.out;
}

TEST(RenderProgram, WavAndRawOutputAreTheSynthesizerStreamFromAZeroState) {
  // 12345 frames: two whole 5500-frame buffers and a part of a third.
  constexpr std::int64_t kFrames = 12345;
  const Settings table[] = {
      {1000, 100, 0, 0, 0},             // the window's start-up settings
      {-3000, 50, 7000, 30, 100},       // both tones, a negative frequency, a delay
      {24000, 100, -24000, 100, -200},  // the extremes, overdriving the output
  };
  for (const Settings& s : table) {
    SCOPED_TRACE(::testing::PrintToString(s.Args()));
    const std::string expected = SynthStream(s.f1, s.a1, s.f2, s.a2, s.delay, kFrames);
    ScratchDir dir;
    const std::string file = dir / "tone.wav";
    auto args = s.Args();
    args.insert(args.end(), {"--frames", std::to_string(kFrames), "-o", file});
    const Result r = RunProgram(Invocation(args));
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");

    Wav wav;
    ASSERT_EQ(ParseWav(ReadFile(file), wav), "");
    EXPECT_EQ(wav.format, 1);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.rate, 48000);
    EXPECT_EQ(wav.bits, 16);
    EXPECT_TRUE(wav.data == expected) << "the WAV data differs from the synthesizer's stream";

    EXPECT_EQ(Sox({"--i", "-c", file}), "2\n");
    EXPECT_EQ(Sox({"--i", "-r", file}), "48000\n");
    EXPECT_EQ(Sox({"--i", "-b", file}), "16\n");
    EXPECT_EQ(Sox({"--i", "-s", file}), std::to_string(kFrames) + "\n");
    EXPECT_EQ(Sox({"--i", "-e", file}), "Signed Integer PCM\n");
    EXPECT_TRUE(Sox({file, "-t", "raw", "-"}) == expected) << "sox reads other samples";

    auto rawArgs = s.Args();
    rawArgs.insert(rawArgs.end(), {"--frames", std::to_string(kFrames), "-o", "-"});
    const Result raw = RunProgram(Invocation(rawArgs));
    ASSERT_TRUE(raw.Exited(0)) << raw.Describe();
    EXPECT_TRUE(raw.out == expected) << "the raw output differs from the synthesizer's stream";
  }
}

// Complex amplitude of right + i*left at f Hz: a tone of amplitude A at +f shows as |A| at +f
// and nothing at -f, so the sign of each tone's frequency is measured as well.
std::complex<double> Bin(const std::vector<std::int16_t>& s, double f, std::size_t from,
                         std::size_t n) {
  std::complex<double> sum = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::complex<double> z(s[2 * (from + k) + 1], s[2 * (from + k)]);
    sum += z * std::polar(1.0, -2.0 * std::numbers::pi * f * static_cast<double>(k) / kRate);
  }
  return sum / static_cast<double>(n);
}

std::vector<std::int16_t> RenderSamples(const std::vector<std::string>& settings,
                                        std::int64_t frames) {
  ScratchDir dir;
  auto args = settings;
  args.insert(args.end(), {"--frames", std::to_string(frames), "-o", dir / "x.wav"});
  const Result r = RunProgram(Invocation(args));
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  Wav wav;
  EXPECT_EQ(ParseWav(ReadFile(dir / "x.wav"), wav), "");
  return Samples(wav.data);
}

TEST(RenderProgram, EachToneHasItsFrequencySignAndAmplitude) {
  struct Case {
    std::vector<std::string> args;
    double f1, amp1, f2, amp2;  // expected tones; amplitude 0 means "absent"
  };
  const Case cases[] = {
      {{}, 1000, kFullTone, 0, 0},  // defaults: 1000 Hz at 100 %, tone 2 silent
      {{"--f1", "-3000", "--a1", "50", "--f2", "7000", "--a2", "30"}, -3000, 8000, 7000, 4800},
      {{"--a1", "0", "--f2", "-11000", "--a2", "75"}, 1000, 0, -11000, 12000},
  };
  constexpr std::size_t kSkip = 200;  // past the filters' start-up
  constexpr std::size_t kN = 48000;   // one second: 1 Hz bins
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto s = RenderSamples(c.args, kSkip + kN);
    ASSERT_EQ(s.size(), 2 * (kSkip + kN));
    const double tol = 0.02 * kFullTone;
    EXPECT_NEAR(std::abs(Bin(s, c.f1, kSkip, kN)), c.amp1, tol);
    EXPECT_NEAR(std::abs(Bin(s, c.f2, kSkip, kN)), c.amp2, tol);
    // The mirror images stay empty: left is the sine, right the cosine, not the other way.
    EXPECT_LT(std::abs(Bin(s, -c.f1, kSkip, kN)), tol);
    if (c.f2 != 0) {
      EXPECT_LT(std::abs(Bin(s, -c.f2, kSkip, kN)), tol);
    }
  }
}

TEST(RenderProgram, ToneStartsAtTheFirstFrameWithoutASilentLeadIn) {
  // Phase 0 makes the right channel start at the cosine's peak; after the filter's 50-frame
  // latency it must be there, not after a buffer or more of silence.
  const auto s = RenderSamples({}, 100);
  int peak = 0;
  for (std::size_t k = 0; k < 60; ++k) peak = std::max(peak, std::abs(int{s[2 * k + 1]}));
  EXPECT_GT(peak, 0.95 * kFullTone);
  // And the left channel (sine) starts near zero there: the phase really is 0.
  EXPECT_LT(std::abs(int{s[2 * 50]}), 0.05 * kFullTone);
}

TEST(RenderProgram, DelayShiftsTheRightChannelByTheSetTime) {
  constexpr std::size_t kSkip = 200;
  constexpr std::size_t kN = 48000;
  for (int f : {1000, 10000}) {
    for (int delay : {-200, 0, 75, 200}) {
      SCOPED_TRACE("f=" + std::to_string(f) + " delay=" + std::to_string(delay));
      const auto s =
          RenderSamples({"--f1", std::to_string(f), "--delay", std::to_string(delay)}, kSkip + kN);
      std::complex<double> left = 0;
      std::complex<double> right = 0;
      for (std::size_t k = 0; k < kN; ++k) {
        const auto w =
            std::polar(1.0, -2.0 * std::numbers::pi * f * static_cast<double>(k) / kRate);
        left += static_cast<double>(s[2 * (kSkip + k)]) * w;
        right += static_cast<double>(s[2 * (kSkip + k) + 1]) * w;
      }
      // A cosine leads a sine by a quarter turn; what is left is the delay, right leading for
      // positive values.
      const double lead = std::arg(right / left) - std::numbers::pi / 2;
      const double expected = 2.0 * std::numbers::pi * f * delay * 1e-7;
      EXPECT_NEAR(lead, expected, 0.02 * std::abs(expected) + 0.005);
    }
  }
}

// ---- failures ----

TEST(RenderProgram, FileSizeLimitHitInTheMiddleLeavesNothingBehind) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a file" : "new file");
    ScratchDir dir;
    if (existing) WriteFile(dir / "x.wav", "precious");
    const auto before = dir.List();
    // 20 s is 3.84 MB; the limit stops it after about a quarter.
    const Result r = RunProgram(
        Invocation({"--seconds", "20", "-o", dir / "x.wav"}).FileSizeLimit(rlim_t{1} << 20));
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
    EXPECT_NE(r.err.find(iqtone::fileio::SystemReason(EFBIG)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("x.wav"), std::string::npos) << r.err;
    EXPECT_EQ(dir.List(), before);
    if (existing) {
      EXPECT_EQ(ReadFile(dir / "x.wav"), "precious");
    }
  }
}

TEST(RenderProgram, UnwritableTargetsFailWithTheReason) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  const auto before = dir.List();
  struct Case {
    std::string target;
    int err;
  };
  const Case cases[] = {{dir / "missing/x.wav", ENOENT}, {dir / "sub", EISDIR}};
  for (const auto& c : cases) {
    const Result r = RunProgram(Invocation({"--frames", "100", "-o", c.target}));
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
    EXPECT_NE(r.err.find(iqtone::fileio::SystemReason(c.err)), std::string::npos) << r.err;
    EXPECT_EQ(dir.List(), before);
  }
}

TEST(RenderProgram, FullStandardOutputFailsWithTheReason) {
  const Result r = RunProgram(Invocation({"--seconds", "2", "-o", "-"}).StdoutTo("/dev/full"));
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
  EXPECT_NE(r.err.find(iqtone::fileio::SystemReason(ENOSPC)), std::string::npos) << r.err;
}

TEST(RenderProgram, ClosedPipeOnStandardOutputEndsQuietly) {
  // An hour would take a while to render: the program must stop at the first failed write and
  // neither die of SIGPIPE nor complain.
  const Result r = RunProgram(Invocation({"--seconds", "3600", "-o", "-"}).StdoutPipeClosed());
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.err, "");
}

TEST(RenderProgram, NewFileGetsTheUsualPermissions) {
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    ScratchDir dir;
    const Result r = RunProgram(Invocation({"--frames", "10", "-o", dir / "x.wav"}).Umask(mask));
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "x.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

// Waits until the program has written some audio into its temporary file.
// The file being written: a hidden temporary in dir, or the program's unnamed file there (an
// open descriptor into dir whose file has no name yet).
bool TemporaryHasAudio(pid_t pid, const ScratchDir& dir, const std::string& keep) {
  for (const auto& [name, size] : dir.List()) {
    if (name != keep && size > 44) return true;
  }
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(
           fds, std::filesystem::directory_options::skip_permission_denied)) {
    std::error_code ec;
    const std::string to = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || to.rfind(dir.path() + "/", 0) != 0 || to.find(keep) != std::string::npos) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_size > 44) return true;
  }
  return false;
}

TEST(RenderProgram, SignalInTheMiddleRemovesTheTemporaryAndKeepsTheOldFile) {
  struct Case {
    int sig;
    const char* name;
  };
  const Case cases[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {SIGPIPE, "SIGPIPE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScratchDir capture;
    WriteFile(dir / "keep.wav", "precious");
    const auto before = dir.List();
    // An hour of audio: still running when the signal comes.
    const pid_t pid =
        rendertest::StartProgram({"--seconds", "3600", "-o", dir / "keep.wav"}, capture.path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool started = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (TemporaryHasAudio(pid, dir, "keep.wav")) {
        started = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(started) << ReadFile(capture / "stderr");
    ::kill(pid, c.sig);
    const int status = rendertest::WaitWithTimeout(pid, 60);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status;
    const std::string err = ReadFile(capture / "stderr");
    EXPECT_NE(err.find(std::string("stopped by ") + c.name), std::string::npos) << err;
    EXPECT_EQ(dir.List(), before);
    EXPECT_EQ(ReadFile(dir / "keep.wav"), "precious");
  }
}

// SIGKILL cannot be caught: the file being written has no name (where the file system has
// unnamed files, as the test folder's does), so nothing of it outlives the process.
TEST(RenderProgram, SigkillLeavesNoTemporary) {
  ScratchDir dir;
  ScratchDir capture;
  WriteFile(dir / "keep.wav", "precious");
  const auto before = dir.List();
  const pid_t pid =
      rendertest::StartProgram({"--seconds", "3600", "-o", dir / "keep.wav"}, capture.path());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!TemporaryHasAudio(pid, dir, "keep.wav") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  const int status = rendertest::WaitWithTimeout(pid, 60);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  EXPECT_EQ(dir.List(), before);
  EXPECT_EQ(ReadFile(dir / "keep.wav"), "precious");
}

// ---- terminal behaviour ----

TEST(RenderProgram, NoProgressBarWhenStandardErrorIsNotATerminal) {
  ScratchDir dir;
  const Result r = RunProgram(Invocation({"--seconds", "5", "-o", dir / "x.wav"}));
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.err, "");
}

// script(1) runs the command on a pseudo-terminal and copies what it shows.
Result OnTerminal(const std::string& command) {
  return RunProgram(Invocation({"-qec", command, "/dev/null"}).Program(IQTONE_SCRIPT));
}

TEST(RenderProgram, TerminalShowsAProgressBarAndRefusesRawAudio) {
  ScratchDir dir;
  const std::string exe = rendertest::RendererPath();
  const Result bar = OnTerminal(exe + " --seconds 5 -o " + (dir / "x.wav"));
  EXPECT_TRUE(bar.Exited(0)) << bar.Describe() << bar.out;
  EXPECT_NE(bar.out.find("100%"), std::string::npos) << bar.out;
  Wav wav;
  EXPECT_EQ(ParseWav(ReadFile(dir / "x.wav"), wav), "");
  EXPECT_EQ(wav.data.size(), 5u * 48000 * 4);

  const Result raw = OnTerminal(exe + " --seconds 1 -o -");
  EXPECT_TRUE(raw.Exited(2)) << raw.Describe() << raw.out;
  EXPECT_NE(raw.out.find("iqtone-render: -o - writes raw audio"), std::string::npos) << raw.out;
}

}  // namespace
