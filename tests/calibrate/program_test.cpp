// The real iqtone-calibrate in its own processes: the stimulus written, a profile fitted from a
// recording of it through a loop built from filter formulas, and the files and lines it refuses.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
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

// The program's path comes from a macro the build must define. The Result that comes back holds
// the exit status and the text of both output streams, which is all the tests judge a run by.
Result Calibrate(std::vector<std::string> args) {
  return RunProgram(Invocation(std::move(args)).Program(IQTONE_CALIBRATE_EXE));
}

Result Loop(std::vector<std::string> args) {
  return RunProgram(Invocation(std::move(args)).Program(IQTONE_LOOP_TOOL));
}

// The first newline must also be the last character, so a second line fails as surely as a missing
// newline. The prefix is tested first, which keeps back() from being called on an empty string.
bool OneErrorLine(const std::string& err) {
  return err.rfind("iqtone-calibrate: ", 0) == 0 && err.back() == '\n' &&
         err.find('\n') == err.size() - 1;
}

// Writes silence with as many channels as asked, mono included. The ASSERT needs a void function
// and leaves only this helper: the calling test goes on after a failure here.
void WriteStereo(const std::string& path, int rate, int channels, std::size_t frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  const std::vector<double> zeros(frames * channels, 0.0);
  sf_writef_double(f, zeros.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
}

// The stereo file in, each frame (left, right) made into another, as 32-bit float.
template <typename F>
void Remix(const std::string& in, const std::string& out, F f) {
  // The input must be stereo, since the buffer below holds two values a frame.
  SF_INFO info{};
  SNDFILE* a = sf_open(in.c_str(), SFM_READ, &info);
  ASSERT_NE(a, nullptr);
  std::vector<double> x(2 * static_cast<std::size_t>(info.frames));
  sf_readf_double(a, x.data(), info.frames);
  sf_close(a);
  // f changes the samples in place and sees the frames in file order, so a callback may carry
  // state from one frame to the next.
  for (std::size_t i = 0; i + 1 < x.size(); i += 2) f(x[i], x[i + 1]);
  const sf_count_t frames = info.frames;  // opening for writing clears it
  // Rate and channel count carry over from the input; only the sample format changes. Float keeps
  // values that 16 or 24 bits would round to zero.
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* b = sf_open(out.c_str(), SFM_WRITE, &info);
  ASSERT_NE(b, nullptr);
  sf_writef_double(b, x.data(), frames);
  sf_close(b);
}

TEST(CalibrateProgram, StimulusThroughALoopGivesAProfile) {
  ScratchDir dir;
  const Result w = Calibrate({"--write-stimulus", dir / "stim.wav", "--rate", "48000", "--format",
                              "s24", "--level", "-8"});
  ASSERT_TRUE(w.Exited(0)) << w.Describe();
  SF_INFO info{};
  SNDFILE* f = sf_open((dir / "stim.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24);

  // The recording's clock is set 100 ppm off and 0.7 s of lead is put before the stimulus; the
  // report below has to find both numbers again.
  ASSERT_TRUE(Loop({dir / "stim.wav", dir / "rec.wav", "100", "0.7"}).Exited(0));
  const Result fit = Calibrate({"--recording", dir / "rec.wav", "-o", dir / "card.json", "--curve",
                                dir / "card.csv", "--plot", dir / "card.png", "--json"});
  ASSERT_TRUE(fit.Exited(0)) << fit.Describe();
  const nlohmann::json report = nlohmann::json::parse(fit.out);
  EXPECT_NEAR(report["clock_ppm"].get<double>(), 100.0, 1.0);
  EXPECT_NEAR(report["latency_s"].get<double>(), 0.7, 0.01);
  // The loop's own image must be plain to see, or the fit would have had nothing to correct.
  EXPECT_GT(report["worst_image_before_dbc"].get<double>(), -35.0);
  const auto profile = iqtone::measure::ParseProfile(ReadFile(dir / "card.json"), 48000);
  ASSERT_TRUE(profile.profile) << profile.error;
  EXPECT_EQ(profile.profile->input, dir / "rec.wav");
  EXPECT_EQ(ReadFile(dir / "card.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  const std::string csv = ReadFile(dir / "card.csv");
  EXPECT_EQ(static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')),
            profile.profile->points.size() + 1);
}

TEST(CalibrateProgram, UnusableLoopsEndWithOneLineAndWriteNothing) {
  ScratchDir dir;
  ASSERT_TRUE(Calibrate({"--write-stimulus", dir / "stim.wav"}).Exited(0));
  ASSERT_TRUE(Loop({dir / "stim.wav", dir / "swapped.wav", "0", "0.2", "swap"}).Exited(0));
  // These four are unfit by their form alone: no signal, one channel, 0.1 s of sound, and a sample
  // rate that is refused by its number.
  WriteStereo(dir / "silent.wav", 48000, 2, 48000 * 6);  // longer than the stimulus
  WriteStereo(dir / "mono.wav", 48000, 1, 48000 * 4);
  WriteStereo(dir / "short.wav", 48000, 2, 4800);
  WriteStereo(dir / "odd-rate.wav", 22050, 2, 22050 * 4);
  Remix(dir / "stim.wav", dir / "both.wav", [](double& l, double& r) { r = l; });
  // A level difference or an inverted sign between the inputs still leaves one signal on both, so
  // this file and the next must be called mono just like the exact copy.
  Remix(dir / "stim.wav", dir / "half.wav", [](double& l, double& r) { r = 0.5 * l; });
  Remix(dir / "stim.wav", dir / "inverted.wav", [](double& l, double& r) { r = -l; });
  // One signal on both inputs in which no stimulus can be found (noise here): mono all the same.
  Remix(dir / "stim.wav", dir / "mono-noise.wav", [seed = 12345u](double& l, double& r) mutable {
    // Unsigned arithmetic wraps, so the fixed seed gives the same noise in each run; mutable lets
    // the seed advance from frame to frame.
    seed = seed * 1664525u + 1013904223u;
    // The upper 24 bits divided by 2^23 run from 0 to just under 2, so the samples lie between
    // -0.25 and 0.25.
    l = r = 0.25 * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
  });
  Remix(dir / "stim.wav", dir / "far-down.wav", [](double& l, double& r) {
    // 1e-40 is under the smallest normal float, about 1.2e-38, but well above the smallest
    // subnormal, about 1.4e-45. The samples therefore stay nonzero in the float file, and this
    // case differs from the silent one.
    l *= 1e-40;
    r *= 1e-40;
  });
  // Stands in for an earlier profile, which a refused run must leave as it was.
  WriteFile(dir / "card.json", "kept");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--recording", dir / "silent.wav"}, "silent"},
      {{"--recording", dir / "swapped.wav"}, "swapped"},
      {{"--recording", dir / "mono.wav"}, "stereo"},
      {{"--recording", dir / "short.wav"}, "shorter"},
      {{"--recording", dir / "odd-rate.wav"}, "22050"},
      {{"--recording", dir / "stim.wav", "--rate", "96000"}, "96000"},
      {{"--recording", dir / "missing.wav"}, "missing.wav: no such file or directory"},
      {{"--recording", dir / "both.wav"}, "wired mono"},
      {{"--recording", dir / "half.wav"}, "wired mono"},
      {{"--recording", dir / "inverted.wav"}, "wired mono"},
      {{"--recording", dir / "mono-noise.wav"}, "wired mono"},
      {{"--recording", dir / "far-down.wav"}, "far below"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Each case asks for all three outputs, so one written too early would show up.
    args.insert(args.end(),
                {"-o", dir / "card.json", "--curve", dir / "card.csv", "--plot", dir / "card.png"});
    const Result r = Calibrate(args);
    SCOPED_TRACE(args[1]);
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir / "card.json"), "kept");
  }
  const auto files = dir.List();
  EXPECT_EQ(files.count("card.csv"), 0u);
  EXPECT_EQ(files.count("card.png"), 0u);
  // Eleven sound files and card.json; missing.wav is never made.
  EXPECT_EQ(files.size(), 12u);  // the inputs and the kept profile: no temporary left behind
}

// A perfect 16-bit loop (the stimulus as written, back as the recording, the right channel one
// frame late as some USB cards have it): a profile the reader takes, the frame reported as skew,
// and a correction expected to leave no more than -100 dBc (an estimate on the safe side).
TEST(CalibrateProgram, APerfect16BitLoopWithAFrameBetweenTheChannels) {
  ScratchDir dir;
  ASSERT_TRUE(Calibrate({"--write-stimulus", dir / "stim.wav", "--format", "s16"}).Exited(0));
  // The swap hands out the previous frame's right sample and keeps the present one: 1, 2, 3
  // becomes 0, 1, 2, and the last sample is dropped.
  double held = 0;
  Remix(dir / "stim.wav", dir / "late.wav", [&](double&, double& r) { std::swap(r, held); });
  const Result fit =
      Calibrate({"--recording", dir / "late.wav", "-o", dir / "card.json", "--json"});
  ASSERT_TRUE(fit.Exited(0)) << fit.Describe();
  const nlohmann::json report = nlohmann::json::parse(fit.out);
  EXPECT_EQ(report["right_lag_frames"], 1);
  // One frame at 48000 Hz is 20.83 us. A late right channel counts as negative skew, though its
  // lag in frames is positive.
  EXPECT_NEAR(report["skew_us"].get<double>(), -1e6 / 48000, 0.1);
  EXPECT_LE(report["predicted_worst_after_dbc"].get<double>(), -100.0);
  // The recording begins with the stimulus itself, so the true latency is zero and the estimate
  // must not slip below it.
  EXPECT_GE(report["latency_s"].get<double>(), 0.0);
  const auto profile = iqtone::measure::ParseProfile(ReadFile(dir / "card.json"), 48000);
  ASSERT_TRUE(profile.profile) << profile.error;
  EXPECT_EQ(profile.profile->rightLagFrames, 1);
}

TEST(CalibrateProgram, BadCommandLinesEndWithStatusTwo) {
  // Status 2 marks a bad command line, where the test above expects 1 for an unusable recording.
  // The last case gives a target that may parse as a number but is not finite.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--recording", "x.wav"},
      {"--write-stimulus", "s.wav", "-o", "p.json"},
      {"--write-stimulus", "s.wav", "--recording", "x.wav"},
      {"--write-stimulus", "s.wav", "--rate", "12345"},
      {"--write-stimulus", "s.wav", "--level", "3"},
      {"--write-stimulus", "s.wav", "--format", "s8"},
      {"--recording", "x.wav", "-o", "p.json", "--target", "nan"},
  };
  for (const auto& args : cases) {
    const Result r = Calibrate(args);
    EXPECT_TRUE(r.Exited(2)) << r.Describe();
    EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
  }
  const Result v = Calibrate({"--version"});
  EXPECT_TRUE(v.Exited(0));
  EXPECT_EQ(v.out.rfind("iqtone-calibrate ", 0), 0u);
}

}  // namespace
