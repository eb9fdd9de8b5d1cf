// iqtone-linearity as a user runs it: the stimulus written, played here through a soft limiter
// with AM/PM after some silence, and the recording measured, with every output it writes; and the
// command lines and recordings it refuses, with their exit statuses.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <complex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../render/support.h"
#include "rapp_model.h"

namespace {

using rendertest::Invocation;
using rendertest::ReadFile;
using rendertest::Result;
using rendertest::RunProgram;
using rendertest::ScratchDir;

Result Linearity(std::vector<std::string> args) {
  return RunProgram(Invocation(std::move(args)).Program(IQTONE_LINEARITY_EXE));
}

bool OneErrorLine(const std::string& err) {
  return err.rfind("iqtone-linearity: ", 0) == 0 && !err.empty() && err.back() == '\n' &&
         err.find('\n') == err.size() - 1;
}

// Reads a stereo file as right + j left, runs it through the model, and writes it as float
// after `leadFrames` of silence.
void ThroughModel(const std::string& in, const std::string& out, const rapptest::RappModel& m,
                  std::size_t leadFrames) {
  SF_INFO info{};
  SNDFILE* f = sf_open(in.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(info.channels, 2);
  std::vector<double> frames(static_cast<std::size_t>(info.frames) * 2);
  ASSERT_EQ(sf_readf_double(f, frames.data(), info.frames), info.frames);
  sf_close(f);
  std::vector<float> rec(2 * leadFrames, 0.0f);
  for (std::size_t i = 0; i + 1 < frames.size(); i += 2) {
    const std::complex<double> y = m({frames[i + 1], frames[i]});
    rec.push_back(static_cast<float>(y.imag()));
    rec.push_back(static_cast<float>(y.real()));
  }
  SF_INFO oi{};
  oi.samplerate = info.samplerate;
  oi.channels = 2;
  oi.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* o = sf_open(out.c_str(), SFM_WRITE, &oi);
  ASSERT_NE(o, nullptr);
  sf_writef_float(o, rec.data(), static_cast<sf_count_t>(rec.size() / 2));
  sf_close(o);
}

// The model's IMD3 (lower side) against the lower tone for two tones of 700 and 1900 Hz at the
// given drive, over whole cycles.
double ModelImd3Dbc(const rapptest::RappModel& m, double driveDbfsPep) {
  const int rate = 48000;
  const std::size_t n = rate / 10;
  const double a = std::pow(10.0, driveDbfsPep / 20.0) / 2;
  std::vector<std::complex<double>> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    y[i] = m(a * (std::polar(1.0, 2 * M_PI * 700 * t) + std::polar(1.0, 2 * M_PI * 1900 * t)));
  }
  return 20 * std::log10(std::abs(rapptest::Bin(y.data(), n, -500, rate)) /
                         std::abs(rapptest::Bin(y.data(), n, 700, rate)));
}

const std::vector<std::string> kSweep = {"--from",    "-30", "--to",           "0",
                                         "--step-db", "2",   "--step-seconds", "0.2"};

std::vector<std::string> With(std::vector<std::string> args) {
  args.insert(args.end(), kSweep.begin(), kSweep.end());
  return args;
}

TEST(LinearityProgram, StimulusThroughASoftLimiterAndBack) {
  ScratchDir dir;
  const Result w = Linearity(With({"--write-stimulus", dir / "stim.wav", "--format", "s24"}));
  ASSERT_TRUE(w.Exited(0)) << w.Describe();
  EXPECT_NE(w.out.find("16 steps"), std::string::npos) << w.out;
  const rapptest::RappModel model{0.8, 0.5, 1.0, 0.4, 0.7};
  ThroughModel(dir / "stim.wav", dir / "rec.wav", model, 9600);
  const Result r = Linearity(With({"--recording", dir / "rec.wav", "--json", "--curve",
                                   dir / "tx.csv", "--plot", dir / "tx.png"}));
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_NEAR(j["startSeconds"].get<double>(), 0.2, 0.006);
  ASSERT_EQ(j["steps"].size(), 16u);
  for (const auto& s : j["steps"]) {
    const double drive = s["driveDbfsPep"];
    SCOPED_TRACE(drive);
    EXPECT_NEAR(s["imd3"]["lowerDbc"].get<double>(), ModelImd3Dbc(model, drive), 0.5);
    EXPECT_NEAR(s["imd3"]["dbc"].get<double>() - s["imd3"]["dbPep"].get<double>(), 6.02, 0.3);
    for (const char* key : {"lowerToneDbfs", "upperToneDbfs", "gainDb", "gainChangeDb",
                            "phaseChangeDeg", "imd5", "imd7"}) {
      EXPECT_TRUE(s.contains(key)) << key;
    }
  }
  // The gain of 0.8 shows as the small-signal gain, and the limiter's knee and intercept as
  // input-referred figures.
  EXPECT_NEAR(j["smallSignalGainDb"].get<double>(), 20 * std::log10(0.8), 0.02);
  ASSERT_TRUE(j["compression"].is_object());
  ASSERT_TRUE(j["intercept"].is_object());
  EXPECT_FALSE(j["intercept"]["stepsDbfsPep"].empty());
  EXPECT_EQ(j["intercept"]["stepsDbfsPep"][0].get<double>(), -30.0);
  const std::string csv = ReadFile(dir / "tx.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 17);
  EXPECT_EQ(ReadFile(dir / "tx.png").substr(1, 3), "PNG");
  // The table names the same figures.
  const Result t = Linearity(With({"--recording", dir / "rec.wav"}));
  ASSERT_TRUE(t.Exited(0)) << t.Describe();
  EXPECT_NE(t.out.find("1 dB compression at"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("Third-order intercept"), std::string::npos) << t.out;
}

TEST(LinearityProgram, RefusesWithOneLineAndTheExitStatus) {
  ScratchDir dir;
  ASSERT_TRUE(Linearity(With({"--write-stimulus", dir / "stim.wav"})).Exited(0));
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 2},
      {{"--write-stimulus", dir / "a.wav", "--recording", dir / "stim.wav"}, 2},
      {{"--output", "default"}, 2},
      {{"--tones", "700", "--recording", dir / "stim.wav"}, 2},
      {{"--write-stimulus", dir / "a.wav", "--plot", dir / "a.png"}, 2},
      {{"--write-stimulus", dir / "a.wav", "--to", "3"}, 2},
      {{"--write-stimulus", dir / "a.wav", "--tones", "700,705"}, 1},
      {With({"--recording", dir / "missing.wav"}), 1},
      // Measured with a sweep other than the one recorded: the steps are not found.
      {{"--recording", dir / "stim.wav", "--plot", dir / "no.png", "--curve", dir / "no.csv"}, 1},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const Result r = Linearity(c.args);
    EXPECT_TRUE(r.Exited(c.status)) << r.Describe();
    EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_EQ(dir.List().count("no.png") + dir.List().count("no.csv") + dir.List().count("a.wav"),
            0u);
}

// A file sent to standard output ("-" or /dev/stdout, into a file or a pipe) is all that
// standard output gets, the report going to standard error; a report that standard output
// cannot take (/dev/full) is a failure with one line.
TEST(LinearityProgram, StandardOutputGetsTheFileWholeAndLostOutputFails) {
  ScratchDir dir;
  ASSERT_TRUE(Linearity(With({"--write-stimulus", dir / "stim.wav"})).Exited(0));
  ASSERT_TRUE(
      Linearity(With({"--recording", dir / "stim.wav", "--curve", dir / "c.csv"})).Exited(0));
  struct Case {
    std::vector<std::string> args;
    std::string file;  // what standard output must hold
  };
  const Case cases[] = {
      {With({"--write-stimulus", "-"}), dir / "stim.wav"},
      {With({"--recording", dir / "stim.wav", "--curve", "/dev/stdout"}), dir / "c.csv"},
  };
  for (const Case& c : cases) {
    const std::string expected = ReadFile(c.file);
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(c.args[1] + (pipe ? " into a pipe" : " into a file"));
      std::string command = "'" + std::string(IQTONE_LINEARITY_EXE) + "'";
      for (const std::string& a : c.args) command += " '" + a + "'";
      if (pipe) command += " | cat";
      const Result r =
          RunProgram(Invocation({"-c", command + " > '" + (dir / "out") + "'"}).Program("/bin/sh"));
      ASSERT_TRUE(r.Exited(0)) << r.Describe();
      EXPECT_FALSE(r.err.empty());  // the report
      EXPECT_EQ(ReadFile(dir / "out"), expected);
    }
  }
  for (const auto& args : {With({"--write-stimulus", dir / "again.wav"}),
                           With({"--recording", dir / "stim.wav", "--json"})}) {
    SCOPED_TRACE(args[1]);
    const Result r =
        RunProgram(Invocation(args).Program(IQTONE_LINEARITY_EXE).StdoutTo("/dev/full"));
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
  }
}

}  // namespace
