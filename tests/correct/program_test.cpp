// The real iqtone-correct in its own process: a file corrected exactly as its exported taps say
// (so the taps' order and layout are what another program needs), and every kind of bad input
// refused with one line, exit status 1 and nothing written.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <complex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "measure/loopprofile.h"
#include "measure/loopstimulus.h"
#include "support.h"

namespace {

using cd = std::complex<double>;
using rendertest::Invocation;
using rendertest::ReadFile;
using rendertest::Result;
using rendertest::ScratchDir;
using rendertest::WriteFile;
constexpr double kPi = std::numbers::pi;

Result Correct(std::vector<std::string> args) {
  return rendertest::RunProgram(Invocation(std::move(args)).Program(IQTONE_CORRECT_EXE));
}

// The profile of a loop worked out from its formula: right' = g D (cos(phi) right - sin(phi)
// left), D a delay of skew frames, answers a clean tone at f with g D(f) e^(i phi) and is
// corrected by (1 / (g D(f)) - i sin(phi)) / cos(phi).
std::string FormulaProfile(std::int32_t rate) {
  iqtone::measure::CalibrationProfile p;
  p.rate = rate;
  const double g = std::pow(10.0, 0.6 / 20.0), phi = 2.0 * kPi / 180.0, skew = 0.3;
  p.gainDb = 0.6;
  p.phaseDeg = 2.0;
  p.skewUs = -skew / rate * 1e6;
  const std::vector<double> grid = iqtone::measure::PlanLoopStimulus(rate).toneHz;
  for (double sign : {-1.0, 1.0}) {
    for (std::size_t i = 0; i < grid.size(); ++i) {
      const double f = sign * grid[sign > 0 ? i : grid.size() - 1 - i];
      const cd d = std::polar(1.0, -2 * kPi * f * skew / rate);
      const cd response = g * d * std::polar(1.0, phi);
      iqtone::measure::LoopPoint q;
      q.freqHz = f;
      q.gainDb = 20 * std::log10(std::abs(response));
      q.phaseDeg = std::arg(response) * 180.0 / kPi;
      q.correction = (1.0 / (g * d) - cd(0, std::sin(phi))) / std::cos(phi);
      q.imageDbc = -40;
      q.snrDb = 120;
      p.points.push_back(q);
    }
  }
  return iqtone::measure::ProfileToJson(p);
}

// Noise at -20 dBFS on both channels.
std::vector<double> Noise(std::size_t frames) {
  std::mt19937 gen(5);
  std::normal_distribution<double> normal(0.0, 0.1);
  std::vector<double> x(2 * frames);
  for (double& v : x) v = normal(gen);
  return x;
}

void WriteSound(const std::string& path, const std::vector<double>& x, int rate, int format,
                int channels = 2) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_double(f, x.data(), static_cast<sf_count_t>(x.size() / channels));
  sf_close(f);
}

struct Sound {
  SF_INFO info{};
  std::vector<double> x;
};

Sound ReadSound(const std::string& path) {
  Sound s;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &s.info);
  if (f == nullptr) return s;
  s.x.resize(static_cast<std::size_t>(s.info.frames * s.info.channels));
  sf_readf_double(f, s.x.data(), s.info.frames);
  sf_close(f);
  return s;
}

// The taps of the CSV applied as the JSON beside it says: x = right + j left,
// y = h1 (*) x + h2 (*) conj(x), tap 0 on the newest sample, y late by delay_frames.
std::vector<double> ApplyExported(const std::string& csv, const nlohmann::json& desc,
                                  const std::vector<double>& in) {
  std::istringstream lines(csv);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "tap,h1_re,h1_im,h2_re,h2_im");
  std::vector<cd> h1, h2;
  while (std::getline(lines, line)) {
    double t, a, b, c, d;
    EXPECT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf,%lf", &t, &a, &b, &c, &d), 5);
    h1.emplace_back(a, b);
    h2.emplace_back(c, d);
  }
  EXPECT_EQ(h1.size(), desc["taps"].get<std::size_t>());
  const auto delay = desc["delay_frames"].get<long>();
  const auto frames = static_cast<long>(in.size() / 2);
  std::vector<double> y(in.size());
  for (long t = 0; t < frames; ++t) {
    cd acc = 0;
    for (long j = 0; j < static_cast<long>(h1.size()); ++j) {
      const long i = t + delay - j;
      if (i < 0 || i >= frames) continue;
      const cd z(in[2 * i + 1], in[2 * i]);
      acc += h1[j] * z + h2[j] * std::conj(z);
    }
    y[2 * t] = acc.imag();
    y[2 * t + 1] = acc.real();
  }
  return y;
}

TEST(CorrectProgram, CorrectsAFileAsItsExportedTapsSay) {
  ScratchDir dir;
  WriteFile(dir / "card.json", FormulaProfile(48000));
  const std::vector<double> in = Noise(9000);
  WriteSound(dir / "in.wav", in, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  for (const char* direction : {"tx", "rx"}) {
    SCOPED_TRACE(direction);
    const Result r =
        Correct({"--profile", dir / "card.json", "--direction", direction, dir / "in.wav", "-o",
                 dir / "out.wav", "--export-taps", dir / "taps.csv", "--json"});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.err, "");
    const nlohmann::json status = nlohmann::json::parse(r.out);
    EXPECT_EQ(status["frames"], 9000);
    EXPECT_EQ(status["direction"], direction);
    const nlohmann::json desc = nlohmann::json::parse(ReadFile(dir / "taps.json"));
    EXPECT_EQ(desc["rate"], 48000);
    EXPECT_EQ(desc["direction"], direction);
    EXPECT_EQ(desc["h1"].size(), desc["taps"].get<std::size_t>());
    const Sound out = ReadSound(dir / "out.wav");
    EXPECT_EQ(out.info.frames, 9000);
    EXPECT_EQ(out.info.samplerate, 48000);
    EXPECT_EQ(out.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);  // the input's
    const std::vector<double> want = ApplyExported(ReadFile(dir / "taps.csv"), desc, in);
    double worst = 0, power = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      worst = std::max(worst, std::fabs(out.x[i] - want[i]));
      power += want[i] * want[i];
    }
    EXPECT_GT(power / static_cast<double>(want.size()), 0.5 * 0.01);  // not silence
    // Single precision inside, 24 bits out: within a few steps of 2^-23.
    EXPECT_LT(worst, 4.0 / 8388608.0);
  }
  // Raw on standard output: the input's sample format, every frame.
  const Result raw =
      Correct({"--profile", dir / "card.json", "--direction", "tx", dir / "in.wav", "-o", "-"});
  ASSERT_TRUE(raw.Exited(0)) << raw.Describe();
  EXPECT_EQ(raw.out.size(), 9000u * 6);
  EXPECT_NE(raw.err.find("Corrected"), std::string::npos);  // the report keeps off the stream
  // Standard output by another name (into a file here): the report keeps off it all the same.
  const Result named =
      rendertest::RunProgram(Invocation({"--profile", dir / "card.json", "--direction", "tx",
                                         dir / "in.wav", "-o", "/dev/stdout"})
                                 .Program(IQTONE_CORRECT_EXE)
                                 .StdoutTo(dir / "out"));
  ASSERT_TRUE(named.Exited(0)) << named.Describe();
  EXPECT_NE(named.err.find("Corrected"), std::string::npos) << named.err;
  EXPECT_EQ(ReadFile(dir / "out").find("Corrected"), std::string::npos);
  EXPECT_GE(ReadFile(dir / "out").size(), 9000u * 6);
}

TEST(CorrectProgram, RefusesBadInputWithOneLineAndWritesNothing) {
  ScratchDir dir;
  const std::string good = FormulaProfile(48000);
  WriteFile(dir / "card.json", good);
  WriteFile(dir / "cut.json", good.substr(0, good.size() / 2));
  WriteFile(dir / "card96.json", FormulaProfile(96000));
  const std::vector<double> in = Noise(4800);
  WriteSound(dir / "in.wav", in, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const std::string wav = ReadFile(dir / "in.wav");
  WriteFile(dir / "cut.wav", wav.substr(0, wav.size() * 2 / 3));
  WriteSound(dir / "in.aiff", in, 48000, SF_FORMAT_AIFF | SF_FORMAT_PCM_24);
  const std::string aiff = ReadFile(dir / "in.aiff");
  WriteFile(dir / "cut.aiff", aiff.substr(0, aiff.size() / 2));
  WriteSound(dir / "mono.wav", std::vector<double>(in.begin(), in.begin() + 4800), 48000,
             SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1);
  WriteFile(dir / "odd.raw", std::string(4 * 1000 + 3, '\x01'));
  WriteFile(dir / "text.wav", "not a sound file\n");
  WriteFile(dir / "out.wav", "an older file");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  };
  const std::string out = dir / "out.wav";
  const std::vector<Case> cases = {
      {"broken profile", {"--profile", dir / "cut.json", dir / "in.wav", "-o", out}, "profile"},
      {"profile for another rate",
       {"--profile", dir / "card96.json", dir / "in.wav", "-o", out},
       "96000 Hz"},
      {"WAV cut short", {"--profile", dir / "card.json", dir / "cut.wav", "-o", out}, "ends early"},
      {"AIFF cut short",
       {"--profile", dir / "card.json", dir / "cut.aiff", "-o", out},
       "ends early"},
      {"mono file", {"--profile", dir / "card.json", dir / "mono.wav", "-o", out}, "1 channel"},
      {"not a sound file", {"--profile", dir / "card.json", dir / "text.wav", "-o", out}, "--raw"},
      {"raw ending inside a frame",
       {"--profile", dir / "card.json", "--raw", "--rate", "48000", "--format", "s16",
        dir / "odd.raw", "-o", out},
       "inside a frame"},
      {"a type that holds no such samples",
       {"--profile", dir / "card.json", dir / "in.wav", "-o", dir / "out.flac", "--output-format",
        "f32"},
       "f32"},
  };
  const auto before = dir.List();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--direction", "rx", "--export-taps", dir / "taps.csv"});
    const Result r = Correct(args);
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_EQ(r.out, "");
    // One line: what happened, why, and what to do.
    EXPECT_EQ(r.err.rfind("iqtone-correct: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find("; "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Nothing new, nothing half-written, the older file as it was.
    EXPECT_EQ(dir.List(), before);
    EXPECT_EQ(ReadFile(out), "an older file");
  }
}

TEST(CorrectProgram, PutsTheStreamAndTheTapsInPlaceTogetherOrNotAtAll) {
  ScratchDir dir;
  WriteFile(dir / "card.json", FormulaProfile(48000));
  WriteSound(dir / "in.wav", Noise(4800), 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  WriteFile(dir / "out.wav", "an older file");
  WriteFile(dir / "taps.csv", "older taps");
  struct Case {
    const char* what;
    std::string taps;  // --export-taps
    const char* says;
  };
  // The taps' JSON goes beside the CSV: a folder in its place fails the pair, and with it the
  // corrected stream that was already complete.
  ASSERT_EQ(::mkdir((dir / "held.json").c_str(), 0755), 0);
  const std::vector<Case> cases = {
      {"JSON beside the taps cannot be written", dir / "held.csv", "held.json"},
      {"taps in a folder that is not there", dir / "nosuch/taps.csv", "nosuch/taps.csv"},
  };
  const auto before = dir.List();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = Correct({"--profile", dir / "card.json", "--direction", "rx", dir / "in.wav",
                              "-o", dir / "out.wav", "--export-taps", c.taps});
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_EQ(r.err.rfind("iqtone-correct: cannot write ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(dir.List(), before);
    EXPECT_EQ(ReadFile(dir / "out.wav"), "an older file");
    EXPECT_EQ(ReadFile(dir / "taps.csv"), "older taps");
  }
  // And when all can be written, all are replaced.
  const Result ok = Correct({"--profile", dir / "card.json", "--direction", "rx", dir / "in.wav",
                             "-o", dir / "out.wav", "--export-taps", dir / "taps.csv"});
  ASSERT_TRUE(ok.Exited(0)) << ok.Describe();
  EXPECT_NE(ReadFile(dir / "out.wav"), "an older file");
  EXPECT_EQ(ReadFile(dir / "taps.csv").rfind("tap,", 0), 0u);
  EXPECT_EQ(dir.List().count("taps.json"), 1u);
}

}  // namespace
