// Runs the real iqtone-analyze as a separate process: exit codes, messages and reports are what
// a user sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../measure/signal_generator.h"
#include "../render/support.h"
#include "analyze_support.h"

namespace {

using analyzetest::JsonNumber;
using analyzetest::OneErrorLine;
using analyzetest::ToneFrequencies;
using analyzetest::WriteSound;
using iqtone::measure::SampleFormat;
using measuretest::GenSignal;
using rendertest::Invocation;
using rendertest::Result;
using rendertest::RunProgram;
using rendertest::ScratchDir;

const std::string kAnalyzer = IQTONE_ANALYZE_EXE;
const std::string kRenderer = IQTONE_RENDER_EXE;
const std::string kScript = IQTONE_SCRIPT;

Result Analyze(std::vector<std::string> args) {
  return RunProgram(Invocation(std::move(args)).Program(kAnalyzer));
}

// A shell pipeline, for standard input.
Result Shell(const std::string& command) {
  return RunProgram(Invocation({"-c", command}).Program("/bin/sh"));
}

TEST(AnalyzeProgram, BadCommandLinesExitTwoWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{}, "the recording is missing: give FILE, - for standard input, or --input NAME"},
      {{"--raw", "-"}, "--raw needs --rate R and --format"},
      {{"--raw", "--rate", "48000", "-"}, "--raw needs --rate R and --format"},
      {{"--rate", "48000", "x.wav"}, "--rate and --format describe --raw input"},
      {{"--raw", "--rate", "4000", "--format", "s16", "-"}, "--rate"},
      {{"--raw", "--rate", "48000", "--format", "s8", "-"}, "--format"},
      {{"--seconds", "0", "x.wav"}, "--seconds must be more than 0"},
      {{"--seconds", "601", "x.wav"}, "--seconds"},
      {{"--start", "-1", "x.wav"}, "--start"},
      {{"--start", "abc", "x.wav"}, "--start"},
      // A range lets NaN through; these once measured "from -192153584101141 s".
      {{"--start", "nan", "x.wav"}, "--start takes 0 to 1000000000 s, not nan"},
      {{"--start", "inf", "x.wav"}, "--start"},
      {{"--seconds", "nan", "x.wav"}, "--seconds takes 0 to 600 s, not nan"},
      {{"--seconds", "-inf", "x.wav"}, "--seconds"},
      {{"--loud", "x.wav"}, "--loud"},
      {{"a.wav", "b.wav"}, "b.wav"},
      {{"--input", "iqtest.monitor", "x.wav"}, "give either FILE or --input NAME, not both"},
      {{"--raw", "--input", "iqtest.monitor"}, "--raw describes a file; --input records a device"},
      {{"--input", ""}, "--input needs the name of an input device"},
      {{"--input", "x", "--rate", "400000"}, "--rate"},
      {{"--input", "x", "--format", "u8"}, "--format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result r = Analyze(c.args);
    EXPECT_TRUE(r.Exited(2)) << r.Describe();
    EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(AnalyzeProgram, HelpAndVersionExitZero) {
  const Result help = Analyze({"--help"});
  EXPECT_TRUE(help.Exited(0)) << help.Describe();
  EXPECT_NE(help.out.find("Examples:"), std::string::npos);
  EXPECT_NE(help.out.find("--raw --rate"), std::string::npos);
  const Result version = Analyze({"--version"});
  EXPECT_TRUE(version.Exited(0)) << version.Describe();
  EXPECT_EQ(version.out.rfind("iqtone-analyze ", 0), 0u) << version.out;
}

TEST(AnalyzeProgram, UnreadableUnsupportedOrShortInputsExitOneWithOneLine) {
  ScratchDir dir;
  GenSignal s{48000, SampleFormat::kF32, 48000, {{1000.0L, -6, 0}}, {}};
  WriteSound(dir / "mono.wav", s, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1);
  GenSignal slow = s;
  slow.rate = 4000;
  slow.frames = 8000;
  WriteSound(dir / "slow.wav", slow, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  GenSignal brief = s;
  brief.frames = 1000;
  WriteSound(dir / "short.wav", brief, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  WriteSound(dir / "one.wav", s, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  rendertest::WriteFile(dir / "junk.wav", std::string(3000, 'x'));
  rendertest::WriteFile(dir / "few.raw", std::string(4 * 1023 + 3, '\0'));
  // Float frames holding a NaN half way through, once reported as silence.
  std::string nan(8 * 4800, '\0');
  const float bad = std::nanf("");
  std::memcpy(nan.data() + 8 * 2400 + 4, &bad, sizeof bad);
  rendertest::WriteFile(dir / "nan.f32", nan);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{dir / "missing.wav"}, "cannot open " + (dir / "missing.wav") + ": no such file"},
      {{dir / "junk.wav"}, "cannot read " + (dir / "junk.wav") + ": not a sound file"},
      {{dir.path()}, "cannot read"},
      {{dir / "mono.wav"}, "has 1 channel; an I/Q recording has two"},
      {{dir / "slow.wav"}, "runs at 4000 Hz; the rates measured are 8000 to 384000"},
      {{dir / "short.wav"}, "gives 1000 frames from 0.000 s; at least 1024 are needed"},
      {{"--start", "0.99", dir / "one.wav"}, "gives 480 frames from 0.990 s"},
      {{"--start", "5", dir / "one.wav"}, "gives 0 frames from 5.000 s"},
      {{"--raw", "--rate", "48000", "--format", "s16", dir / "few.raw"}, "gives 1023 frames"},
      {{"--raw", "--rate", "48000", "--format", "f32", dir / "nan.f32"},
       "holds NaN samples (or infinities; 1 frames, the first at 0.050 s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result r = Analyze(c.args);
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Float files may hold samples beyond full scale; they are measured as they are, up to the
// largest float (3.4e38, once read as tones at +552 dBFS), and every one is counted.
TEST(AnalyzeProgram, FloatSamplesBeyondFullScaleAreMeasuredAsTheyAre) {
  ScratchDir dir;
  const int frames = 48000;
  const double hz = 1500;
  for (const float amplitude : {2.0f, 1e20f, 3.4e38f}) {
    SCOPED_TRACE(amplitude);
    std::vector<float> iq(2 * frames);
    for (int n = 0; n < frames; ++n) {
      const double phase = 2 * M_PI * hz * n / 48000.0;
      // Left A sin, right A cos: a tone at +hz.
      iq[2 * n] = static_cast<float>(amplitude * std::sin(phase));
      iq[2 * n + 1] = static_cast<float>(amplitude * std::cos(phase));
    }
    rendertest::WriteFile(dir / "loud.f32", std::string(reinterpret_cast<const char*>(iq.data()),
                                                        iq.size() * sizeof(float)));
    const Result r =
        Analyze({"--json", "--raw", "--rate", "48000", "--format", "f32", dir / "loud.f32"});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    const double dbfs = 20 * std::log10(static_cast<double>(amplitude));
    EXPECT_NEAR(JsonNumber(r.out, "peakDbfs"), dbfs, 0.01) << r.out;
    const auto f = ToneFrequencies(r.out);
    ASSERT_EQ(f.size(), 1u) << r.out;
    EXPECT_NEAR(f[0], hz, 0.01);
    EXPECT_NEAR(JsonNumber(r.out, "levelDbfs"), dbfs, 0.05) << r.out;
    // Every sample of a circle of radius 2 or more is beyond full scale on one channel at least.
    EXPECT_GE(JsonNumber(r.out, "clippedSamples"), frames) << r.out;
    const Result text = Analyze({"--raw", "--rate", "48000", "--format", "f32", dir / "loud.f32"});
    ASSERT_TRUE(text.Exited(0)) << text.Describe();
    EXPECT_NE(text.out.find("samples at or beyond full scale"), std::string::npos) << text.out;
  }
}

// A stretch longer than the analyzer keeps in memory from a stream goes to a temporary file in
// $TMPDIR: the frames after the move are counted where they are, a folder that cannot take the
// file is said in one line, and nothing is left behind. A regular file is read again instead and
// needs no such folder.
TEST(AnalyzeProgram, AStretchLongerThanMemoryHoldsIsKeptInATemporaryFile) {
  ScratchDir dir;
  // 200 s of float zeros at 48000 frames/s (a sparse file) with one NaN at 187.5 s.
  const std::string path = dir / "long.f32";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 200LL * 48000 * 8), 0);
  const float bad = std::nanf("");
  ASSERT_EQ(::pwrite(fd, &bad, sizeof bad, 9000000LL * 8 + 4), static_cast<ssize_t>(sizeof bad));
  ::close(fd);
  const std::string raw = "' --raw --rate 48000 --format f32 ";
  struct Case {
    std::string command;
    int status;
    std::string says;  // on standard error, or on standard output when it measured
  };
  const std::vector<Case> cases = {
      {"TMPDIR='" + dir.path() + "' '" + kAnalyzer + raw + "'" + path + "'", 1,
       "holds NaN samples (or infinities; 1 frames, the first at 187.500 s)"},
      {"TMPDIR='" + (dir / "none") + "' '" + kAnalyzer + raw + "'" + path + "'", 1,
       "holds NaN samples (or infinities; 1 frames, the first at 187.500 s)"},
      {"cat '" + path + "' | TMPDIR='" + (dir / "none") + "' '" + kAnalyzer + raw + "-", 1,
       "cannot hold standard input for measuring: no temporary file can be made in " +
           (dir / "none") + ": no such file or directory; set TMPDIR to a folder this user can " +
           "write to, or measure less with --seconds"},
      {"head -c 76800000 /dev/zero | TMPDIR='" + dir.path() + "' '" + kAnalyzer + raw + "-", 0,
       "(9600000 frames)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Result r = Shell(c.command);
    EXPECT_TRUE(r.Exited(c.status)) << r.Describe();
    if (c.status != 0) {
      EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Silence: every sample is 0."), std::string::npos) << r.out;
    }
    const auto left = std::distance(std::filesystem::directory_iterator(dir.path()),
                                    std::filesystem::directory_iterator());
    EXPECT_EQ(left, 1) << "the temporary file is left in " << dir.path();
  }
}

// The readings of a long WAV read twice from the file, with no folder for a temporary file, are
// those of the same WAV through a pipe, kept in the temporary file.
TEST(AnalyzeProgram, ALongRegularFileIsReadAgainWithTheSameReadings) {
  ScratchDir dir;
  const std::string wav = dir / "long.wav";
  // 180 s at 48000 frames/s: 8640000 frames, past the 8 Mi the analyzer holds in memory.
  const Result made = RunProgram(
      Invocation({"--precise", "--rate", "48000", "--format", "s16", "--f1", "1000", "--f2",
                  "-3000", "--level1", "-10", "--level2", "-16", "--seconds", "180", "-o", wav})
          .Program(kRenderer));
  ASSERT_TRUE(made.Exited(0)) << made.Describe();
  const std::string none = dir / "none";
  const Result again =
      Shell("TMPDIR='" + none + "' '" + kAnalyzer + "' --json --swap '" + wav + "'");
  ASSERT_TRUE(again.Exited(0)) << again.Describe();
  const Result copied =
      Shell("cat '" + wav + "' | TMPDIR='" + dir.path() + "' '" + kAnalyzer + "' --json --swap -");
  ASSERT_TRUE(copied.Exited(0)) << copied.Describe();
  EXPECT_NE(again.out.find("\"frames\":8640000,"), std::string::npos) << again.out;
  // Swapped, the tones come out mirrored.
  auto found = ToneFrequencies(again.out);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<double>{-1000.0, 3000.0})) << again.out;
  std::string expected = copied.out;
  for (std::size_t at; (at = expected.find("standard input")) != std::string::npos;) {
    expected.replace(at, 14, wav);
  }
  EXPECT_EQ(again.out, expected);
  EXPECT_EQ(dir.List().size(), 1u) << "a temporary file is left in " << dir.path();
}

// --input with no sound server to reach (a socket nobody listens on): one line, exit status 1,
// at once rather than after waiting.
TEST(AnalyzeProgram, LiveInputWithoutASoundServerExitsOneWithOneLine) {
  ScratchDir dir;
  const Result r = Shell("PULSE_SERVER=unix:'" + (dir / "nobody-listens") + "' '" + kAnalyzer +
                         "' --input default --seconds 1");
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
  EXPECT_NE(r.err.find("no sound server (PulseAudio or PipeWire) could be reached to record "
                       "'default'"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

// The same signal as a file in several encodings and as raw frames on standard input reads the
// same; --swap turns the frequencies round.
TEST(AnalyzeProgram, FilesAndRawInputReadAlike) {
  ScratchDir dir;
  GenSignal s{96000,
              SampleFormat::kS24,
              3 * 96000,
              {{-2500.0L, -6, 0.4L}, {7000.0L, -9, 1.0L}},
              {0.25L, 1.5L, 3.0L}};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string shell;  // for standard input
  };
  WriteSound(dir / "s24.wav", s, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  WriteSound(dir / "f32.wav", s, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  WriteSound(dir / "s24.flac", s, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
  const auto raw = measuretest::Generate(s);
  rendertest::WriteFile(dir / "s24.raw", std::string(raw.begin(), raw.end()));
  const std::vector<Case> cases = {
      {"wav s24", {"--json", dir / "s24.wav"}, ""},
      {"wav f32", {"--json", dir / "f32.wav"}, ""},
      {"flac s24", {"--json", dir / "s24.flac"}, ""},
      {"raw file", {"--json", "--raw", "--rate", "96000", "--format", "s24", dir / "s24.raw"}, ""},
      {"raw stdin",
       {},
       "'" + kAnalyzer + "' --json --raw --rate 96000 --format s24 - < '" + (dir / "s24.raw") +
           "'"},
      {"wav stdin", {}, "cat '" + (dir / "s24.wav") + "' | '" + kAnalyzer + "' --json -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool swap : {false, true}) {
      Result r;
      if (c.shell.empty()) {
        auto args = c.args;
        if (swap) args.insert(args.begin(), "--swap");
        r = Analyze(args);
      } else {
        std::string cmd = c.shell;
        if (swap) cmd.replace(cmd.find(" --json"), 7, " --json --swap");
        r = Shell(cmd);
      }
      ASSERT_TRUE(r.Exited(0)) << r.Describe();
      EXPECT_EQ(JsonNumber(r.out, "rate"), 96000);
      EXPECT_EQ(JsonNumber(r.out, "frames"), 3 * 96000);
      const auto f = ToneFrequencies(r.out);
      ASSERT_EQ(f.size(), 2u) << r.out;
      const double sign = swap ? -1 : 1;
      EXPECT_NEAR(f[0], sign * -2500.0, 0.001);
      EXPECT_NEAR(f[1], sign * 7000.0, 0.001);
      if (!swap) {
        // Swapped, the imbalance belongs to the other channel; unswapped it reads as set.
        EXPECT_NEAR(JsonNumber(r.out, "gainDb", r.out.find("\"imbalance\"")), 0.25, 0.001);
        EXPECT_NEAR(JsonNumber(r.out, "skewUs", r.out.find("\"imbalance\"")), 3.0, 0.001);
      }
    }
  }
}

// Two seconds of one tone, then three of another: --start and --seconds pick either.
TEST(AnalyzeProgram, StartAndSecondsSelectTheStretch) {
  ScratchDir dir;
  GenSignal first{48000, SampleFormat::kS16, 2 * 48000, {{1000.0L, -6, 0}}, {}};
  GenSignal second{48000, SampleFormat::kS16, 3 * 48000, {{-4000.0L, -6, 0}}, {}};
  auto bytes = measuretest::Generate(first);
  const auto more = measuretest::Generate(second);
  bytes.insert(bytes.end(), more.begin(), more.end());
  rendertest::WriteFile(dir / "two.raw", std::string(bytes.begin(), bytes.end()));
  const std::vector<std::string> raw = {"--json", "--raw", "--rate", "48000", "--format", "s16"};
  struct Case {
    std::vector<std::string> select;
    double frames;
    double startSeconds;
    double tone;
  };
  for (const Case& c :
       {Case{{"--seconds", "2"}, 96000, 0, 1000.0}, Case{{"--start", "2"}, 144000, 2, -4000.0},
        Case{{"--start", "2.5", "--seconds", "1.5"}, 72000, 2.5, -4000.0},
        Case{{"--start", "0.5", "--seconds", "1"}, 48000, 0.5, 1000.0}}) {
    SCOPED_TRACE(::testing::PrintToString(c.select));
    for (const bool viaStdin : {false, true}) {
      std::vector<std::string> args = raw;
      args.insert(args.end(), c.select.begin(), c.select.end());
      Result r;
      if (viaStdin) {
        std::string cmd = "'" + kAnalyzer + "'";
        for (const auto& a : args) cmd += " " + a;
        r = Shell(cmd + " - < '" + (dir / "two.raw") + "'");
      } else {
        args.push_back(dir / "two.raw");
        r = Analyze(args);
      }
      ASSERT_TRUE(r.Exited(0)) << r.Describe();
      EXPECT_EQ(JsonNumber(r.out, "frames"), c.frames);
      EXPECT_EQ(JsonNumber(r.out, "startSeconds"), c.startSeconds);
      const auto f = ToneFrequencies(r.out);
      ASSERT_EQ(f.size(), 1u) << r.out;
      EXPECT_NEAR(f[0], c.tone, 0.001);
    }
  }
}

// The classic stream has a known floor: its 6.28 turn and 16-bit samples leave the image of a
// 1 kHz tone near -72 dBc and a spur near -66 dBc. Read it from a pipe and from a WAV file.
TEST(AnalyzeProgram, ReadsTheClassicStreamsKnownFloor) {
  ScratchDir dir;
  const std::string render = "'" + kRenderer + "' --f1 1000 --seconds 10";
  const Result toFile = Shell(render + " -o '" + (dir / "f.wav") + "'");
  ASSERT_TRUE(toFile.Exited(0)) << toFile.Describe();
  for (const std::string& cmd :
       {render + " -o - | '" + kAnalyzer + "' --json --raw --rate 48000 --format s16 -",
        "'" + kAnalyzer + "' --json '" + (dir / "f.wav") + "'"}) {
    SCOPED_TRACE(cmd);
    const Result r = Shell(cmd);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    const auto f = ToneFrequencies(r.out);
    ASSERT_EQ(f.size(), 1u) << r.out;
    // 1000 x 89478 x 48000 / 2^32 Hz, and 100 % is 16000 of 32768.
    EXPECT_NEAR(f[0], 1000.0 * 89478 * 48000 / 4294967296.0, 0.001);
    EXPECT_NEAR(JsonNumber(r.out, "levelDbfs"), 20 * std::log10(16000.0 / 32768), 0.05);
    EXPECT_NEAR(JsonNumber(r.out, "imageDbc"), -72, 1.5);
    const std::size_t spur = r.out.find("\"spur\":");
    EXPECT_NEAR(JsonNumber(r.out, "dbc", spur), -66, 1.5) << r.out;
  }
}

// A tone at a quarter of the rate rounds the same on both channels, so in s24 its image lies
// far below anything the format can resolve: the report gives the bound, the JSON null with the
// flag, and a real image is still a number.
TEST(AnalyzeProgram, ReadingsBelowTheFormatsFloorAreBoundsNotNumbers) {
  ScratchDir dir;
  GenSignal s{48000, SampleFormat::kS24, 96000, {{12000.0L, -6, 0}}, {}};
  WriteSound(dir / "clean.wav", s, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  s.imbalance.gainDb = 0.01;  // an image near -65 dBc
  WriteSound(dir / "image.wav", s, SF_FORMAT_WAV | SF_FORMAT_PCM_24);

  const Result json = Analyze({"--json", dir / "clean.wav"});
  ASSERT_TRUE(json.Exited(0)) << json.Describe();
  EXPECT_NE(json.out.find("\"imageDbc\":null,\"imageBelowFloor\":true"), std::string::npos)
      << json.out;
  // The floor of one component over 2 s of s24 (see measure/floor.h): about -192 dBFS.
  EXPECT_NEAR(JsonNumber(json.out, "floorDbfs"), -192, 1.0) << json.out;
  const Result text = Analyze({dir / "clean.wav"});
  ASSERT_TRUE(text.Exited(0)) << text.Describe();
  EXPECT_NE(text.out.find("-6.000      < -18"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("below what s24 over 2.000 s can resolve"), std::string::npos)
      << text.out;

  const Result lifted = Analyze({"--json", dir / "image.wav"});
  ASSERT_TRUE(lifted.Exited(0)) << lifted.Describe();
  EXPECT_NE(lifted.out.find("\"imageBelowFloor\":false"), std::string::npos) << lifted.out;
  EXPECT_NEAR(JsonNumber(lifted.out, "imageDbc"), -64.8, 0.5) << lifted.out;
}

// Runs the analyzer on a pipe that stays open, as a recording does, feeds it bytes holding one
// second of a 1 kHz tone, presses Ctrl-C once it has taken them all, and checks that what came
// was measured.
void RunAndInterrupt(const std::vector<std::string>& args, const std::string& bytes) {
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
    ::close(out[1]);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv{const_cast<char*>(kAnalyzer.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kAnalyzer.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(in[1], bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
  // Wait until the analyzer has taken everything from the pipe, then press Ctrl-C.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int unread = 1;
  while (unread > 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(::ioctl(in[1], FIONREAD, &unread), 0);
    if (unread > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(unread, 0);
  ::kill(pid, SIGINT);
  // The report is small enough to wait in the pipe while the program ends; a program that does
  // not end is a failure, not a hang.
  int status = 0;
  pid_t ended = 0;
  const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < stopBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ended != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(in[1]);
    ::close(out[0]);
    FAIL() << "still reading 20 s after Ctrl-C";
  }
  ::close(in[1]);
  std::string json;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    json.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(json.find("\"interrupted\":true"), std::string::npos) << json;
  EXPECT_EQ(JsonNumber(json, "frames"), 48000);
  const auto f = ToneFrequencies(json);
  ASSERT_EQ(f.size(), 1u) << json;
  EXPECT_NEAR(f[0], 1000.0, 0.001);
}

// Reading a stream that does not end (parec): Ctrl-C stops the reading and what came is measured.
TEST(AnalyzeProgram, CtrlCEndsAStreamAndWhatCameIsMeasured) {
  GenSignal s{48000, SampleFormat::kS16, 48000, {{1000.0L, -6, 0}}, {}};
  const auto raw = measuretest::Generate(s);
  // A WAV stream whose header promises ten seconds, of which one arrives.
  ScratchDir dir;
  GenSignal longer = s;
  longer.frames = 10 * 48000;
  WriteSound(dir / "long.wav", longer, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const std::string wav = rendertest::ReadFile(dir / "long.wav").substr(0, 44 + raw.size());
  {
    SCOPED_TRACE("raw");
    RunAndInterrupt({"--json", "--raw", "--rate", "48000", "--format", "s16", "-"},
                    std::string(raw.begin(), raw.end()));
  }
  {
    SCOPED_TRACE("wav");
    RunAndInterrupt({"--json", "-"}, wav);
  }
}

// A slow input shows a progress bar on a terminal, and nothing on a pipe.
TEST(AnalyzeProgram, ProgressBarOnATerminalOnly) {
  ScratchDir dir;
  GenSignal s{48000, SampleFormat::kS16, 3 * 48000, {{1000.0L, -6, 0}}, {}};
  const auto bytes = measuretest::Generate(s);
  rendertest::WriteFile(dir / "in.raw", std::string(bytes.begin(), bytes.end()));
  // The first second at once, the rest after a pause: the reading takes longer than the bar's
  // half-second grace.
  const std::string slow = "{ head -c 192000 '" + (dir / "in.raw") +
                           "'; sleep 1.5; tail -c +192001 '" + (dir / "in.raw") + "'; }";
  const std::string analyze = "'" + kAnalyzer + "' --raw --rate 48000 --format s16 --seconds 3 -";
  const Result piped = Shell(slow + " | " + analyze);
  ASSERT_TRUE(piped.Exited(0)) << piped.Describe();
  EXPECT_EQ(piped.err, "");
  EXPECT_NE(piped.out.find("1000.000"), std::string::npos) << piped.out;
  const Result tty =
      RunProgram(Invocation({"-qec", slow + " | " + analyze, "/dev/null"}).Program(kScript));
  ASSERT_TRUE(tty.Exited(0)) << tty.Describe();
  EXPECT_NE(tty.out.find("iqtone-analyze ["), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("of 3.0 s"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("1000.000"), std::string::npos) << tty.out;
}

// The precise renderer's I/Q trim acts on the right channel as the analyzer's imbalance is
// defined: what is set comes back, in every rate and format, for either sign of frequency.
TEST(AnalyzeProgram, GivesBackThePreciseRenderersImbalance) {
  struct Case {
    std::string render;  // the precise options
    std::string rate;
    std::string format;
    double gainDb;
    double phaseDeg;
    double delayUs;
    int tones;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"--f1 3000 --level1 -6", "96000", "s16", 1.0, 5.0, 0.0, 1},
      {"--f1 -3000 --level1 -6", "44100", "s24", -1.0, -5.0, 0.0, 1},
      {"--f1 700 --level1 -7 --f2 -6000 --level2 -7", "48000", "s24", 0.5, 2.0, 0.0, 2},
      {"--f1 -2000 --level1 -7 --f2 5500 --level2 -10", "192000", "f32", -0.7, -3.5, 12.345, 2},
      {"--f1 10000 --level1 -7 --f2 23000 --level2 -13", "384000", "s32", 0.25, 0.0, -5.0, 2},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.render + " at " + c.rate + " " + c.format);
    char trim[160];
    std::snprintf(trim, sizeof trim, " --gain-db %.4f --phase-deg %.4f --delay-us %.6f", c.gainDb,
                  c.phaseDeg, c.delayUs);
    const Result r = Shell("'" + kRenderer + "' --precise --rate " + c.rate + " --format " +
                           c.format + " " + c.render + trim + " --seconds 5 -o - | '" + kAnalyzer +
                           "' --json --raw --rate " + c.rate + " --format " + c.format + " -");
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    ASSERT_EQ(ToneFrequencies(r.out).size(), static_cast<std::size_t>(c.tones)) << r.out;
    const std::size_t im = r.out.find("\"imbalance\"");
    EXPECT_NEAR(JsonNumber(r.out, "gainDb", im), c.gainDb, 0.001);
    if (c.tones == 1) {
      // One tone: the phase at that tone, which a delay would move; none is set here.
      EXPECT_NEAR(JsonNumber(r.out, "phaseDeg", im), c.phaseDeg, 0.01);
    } else {
      EXPECT_NEAR(JsonNumber(r.out, "phaseDeg", im), c.phaseDeg, 0.01);
      EXPECT_NEAR(JsonNumber(r.out, "skewUs", im), c.delayUs, 0.001);
    }
    // The correction is the same options with the opposite signs.
    const std::size_t corr = r.out.find("\"correction\"");
    EXPECT_NEAR(JsonNumber(r.out, "gainDb", corr), -c.gainDb, 0.001);
    EXPECT_NEAR(JsonNumber(r.out, "phaseDeg", corr), -c.phaseDeg, 0.01);
    EXPECT_NEAR(JsonNumber(r.out, "delayUs", corr), c.tones == 1 ? 0.0 : -c.delayUs, 0.001);
  }
}

}  // namespace
