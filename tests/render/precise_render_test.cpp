// iqtone-render --precise as a user runs it: every rate and format as a WAV file that libsndfile
// and sox read back, and as raw output, both equal to the precise synthesizer's own stream; the
// clipped-sample report; and the classic outputs, byte for byte what they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/precise.h"
#include "fileio/output.h"
#include "support.h"

namespace {

using iqtone::dsp::PreciseSettings;
using iqtone::dsp::PreciseSynth;
using iqtone::dsp::SampleFormat;
using rendertest::Invocation;
using rendertest::ReadFile;
using rendertest::Result;
using rendertest::RunProgram;
using rendertest::ScratchDir;

struct FormatCase {
  SampleFormat format;
  const char* name;
  int sndfileFormat;
  const char* soxEncoding;
  const char* soxBits;
};

const FormatCase kFormats[] = {
    {SampleFormat::kS16, "s16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "Signed Integer PCM", "16"},
    {SampleFormat::kS24, "s24", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, "Signed Integer PCM", "24"},
    {SampleFormat::kS32, "s32", SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, "Signed Integer PCM", "32"},
    {SampleFormat::kF32, "f32", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, "Floating Point PCM", "32"},
};

std::string Sox(const std::vector<std::string>& args) {
  const Result r = RunProgram(Invocation(args).Program(IQTONE_SOX));
  EXPECT_TRUE(r.Exited(0)) << "sox " << ::testing::PrintToString(args) << ": " << r.Describe();
  return r.out;
}

double MaxFloatDifference(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return 1e30;
  double worst = 0;
  for (std::size_t i = 0; i + 4 <= a.size(); i += 4) {
    float x = 0;
    float y = 0;
    std::memcpy(&x, a.data() + i, 4);
    std::memcpy(&y, b.data() + i, 4);
    worst = std::max(worst, std::abs(static_cast<double>(x) - y));
  }
  return worst;
}

// Two tones, one of each sign, at frequencies with decimals, a delay, and the I/Q trims: every
// setting that reaches the samples differs from its default.
PreciseSettings Busy(std::int32_t rate, SampleFormat format) {
  PreciseSettings s;
  s.rate = rate;
  s.format = format;
  // Below full scale together, with the gain trim: nothing clips.
  s.tone1 = {true, rate / 10 + 0.125, -4.0};
  s.tone2 = {true, -(rate * 3 / 10) - 0.5, -14.0};
  s.delayUs = 3.5;
  s.gainDb = 0.5;
  s.phaseDeg = 2.0;
  s.dither = format != SampleFormat::kF32;
  s.ditherSeed = 7;
  return s;
}

std::vector<std::string> Args(const PreciseSettings& s, const char* format) {
  auto text = [](double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return std::string(buf);
  };
  return {"--precise",
          "--rate",
          std::to_string(s.rate),
          "--format",
          format,
          "--f1",
          text(s.tone1.freqHz),
          "--level1",
          text(s.tone1.levelDbfs),
          "--f2",
          text(s.tone2.freqHz),
          "--level2",
          text(s.tone2.levelDbfs),
          "--delay-us",
          text(s.delayUs),
          "--gain-db",
          text(s.gainDb),
          "--phase-deg",
          text(s.phaseDeg),
          "--dither",
          s.dither ? "tpdf" : "none",
          "--dither-seed",
          std::to_string(s.ditherSeed)};
}

TEST(RenderPrecise, EveryRateAndFormatIsReadBackAsTheSynthesizerStream) {
  // More than one of the renderer's steps, and a part of the next.
  constexpr std::size_t kFrames = 5000;
  for (const std::int32_t rate : iqtone::dsp::kPreciseRates) {
    for (const FormatCase& f : kFormats) {
      SCOPED_TRACE(std::to_string(rate) + " " + f.name);
      const PreciseSettings s = Busy(rate, f.format);
      const std::string expected = rendertest::PreciseStream(s, kFrames);
      ScratchDir dir;
      const std::string file = dir / "p.wav";
      auto args = Args(s, f.name);
      args.insert(args.end(), {"--frames", std::to_string(kFrames), "-o", file});
      const Result r = RunProgram(Invocation(args));
      ASSERT_TRUE(r.Exited(0)) << r.Describe();
      EXPECT_EQ(r.err, "");

      SF_INFO info{};
      SNDFILE* in = sf_open(file.c_str(), SFM_READ, &info);
      ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
      EXPECT_EQ(info.samplerate, rate);
      EXPECT_EQ(info.channels, 2);
      EXPECT_EQ(info.frames, static_cast<sf_count_t>(kFrames));
      EXPECT_EQ(info.format, f.sndfileFormat);
      std::string data(expected.size(), '\0');
      EXPECT_EQ(sf_read_raw(in, data.data(), static_cast<sf_count_t>(data.size())),
                static_cast<sf_count_t>(data.size()));
      EXPECT_TRUE(data == expected) << "libsndfile reads other samples";
      sf_close(in);

      EXPECT_EQ(Sox({"--i", "-c", file}), "2\n");
      EXPECT_EQ(Sox({"--i", "-r", file}), std::to_string(rate) + "\n");
      EXPECT_EQ(Sox({"--i", "-b", file}), std::string(f.soxBits) + "\n");
      EXPECT_EQ(Sox({"--i", "-s", file}), std::to_string(kFrames) + "\n");
      EXPECT_EQ(Sox({"--i", "-e", file}), std::string(f.soxEncoding) + "\n");
      const std::string soxData = Sox({file, "-t", "raw", "-"});
      if (f.format == SampleFormat::kF32) {
        // sox carries samples as 32-bit integers inside and rounds them back to the float's
        // step on the way out: equal within that step (2^-24 near full scale).
        EXPECT_LE(MaxFloatDifference(soxData, expected), 1.0 / (1 << 24));
      } else {
        EXPECT_TRUE(soxData == expected) << "sox reads other samples";
      }

      auto rawArgs = Args(s, f.name);
      rawArgs.insert(rawArgs.end(), {"--frames", std::to_string(kFrames), "-o", "-"});
      const Result raw = RunProgram(Invocation(rawArgs));
      ASSERT_TRUE(raw.Exited(0)) << raw.Describe();
      EXPECT_TRUE(raw.out == expected) << "the raw output differs from the synthesizer's stream";
    }
  }
}

std::vector<std::int16_t> S16(const std::string& raw) { return rendertest::Samples(raw); }

// Every tone of a --tone list measured on the rendered signal: at its frequency (and not at its
// image), at its level and with its start phase, both signs, levels given and left to default.
TEST(RenderPrecise, ToneListPlaysEveryToneAtItsFrequencyLevelAndPhase) {
  struct Tone {
    const char* arg;
    double freqHz;
    double levelDbfs;
    double phaseDeg;
  };
  const double plain = iqtone::dsp::PercentToDbfs(100);
  const Tone tones[] = {
      {"1000", 1000.0, plain, 0.0},
      {"-3000.5:-20", -3000.5, -20.0, 0.0},
      {"7250:-26.5:90", 7250.0, -26.5, 90.0},
      {"-11000:-30:-135.5", -11000.0, -30.0, -135.5},
      {"19999.5:-40:359", 19999.5, -40.0, 359.0},
      {"-23000:-18:-0.25", -23000.0, -18.0, -0.25},
  };
  std::vector<std::string> args = {"--precise", "--format", "f32", "--frames", "96000", "-o", "-"};
  for (const Tone& t : tones) args.insert(args.end(), {"--tone", t.arg});
  const Result r = RunProgram(Invocation(args));
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const std::vector<double> x = rendertest::FloatSamples(r.out);
  ASSERT_EQ(x.size(), 2u * 96000);
  // Two seconds: a whole number of periods of every tone, which keeps them apart exactly.
  for (const Tone& t : tones) {
    SCOPED_TRACE(t.arg);
    const std::complex<double> z = rendertest::ToneAt(x, 48000, t.freqHz, 0, 96000);
    EXPECT_NEAR(20 * std::log10(std::abs(z)), t.levelDbfs, 1e-4);
    const double phaseError = std::remainder(std::arg(z) * 180 / M_PI - t.phaseDeg, 360.0);
    EXPECT_NEAR(phaseError, 0.0, 1e-3);
    const std::complex<double> image = rendertest::ToneAt(x, 48000, -t.freqHz, 0, 96000);
    EXPECT_LT(20 * std::log10(std::abs(image) / std::abs(z)), -100.0);
  }
  // Nothing else: the tones account for the whole signal's power.
  double total = 0;
  for (const double v : x) total += v * v;
  double tonesPower = 0;
  for (const Tone& t : tones) tonesPower += std::pow(10.0, t.levelDbfs / 10);
  EXPECT_NEAR(total / 96000, tonesPower, tonesPower * 1e-5);
}

TEST(RenderPrecise, ClippedSamplesAreHeldAndCountedOnStandardError) {
  struct Case {
    const char* level;
    bool clips;
  };
  // Two tones at 0 dBFS together reach twice full scale; at -7 dBFS each they stay below it.
  const Case cases[] = {{"0", true}, {"-7", false}};
  constexpr std::size_t kFrames = 9600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const Result r = RunProgram(
        Invocation({"--precise", "--f1", "1000", "--level1", c.level, "--f2", "1700.5", "--level2",
                    c.level, "--frames", std::to_string(kFrames), "-o", "-"}));
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    PreciseSettings s;
    s.tone1 = {true, 1000.0, std::atof(c.level)};
    s.tone2 = {true, 1700.5, std::atof(c.level)};
    PreciseSynth synth(s);
    std::string expected(kFrames * 4, '\0');
    synth.Fill(reinterpret_cast<std::uint8_t*>(expected.data()), kFrames);
    EXPECT_TRUE(r.out == expected);
    if (!c.clips) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    ASSERT_GT(synth.ClippedSamples(), 0u);
    EXPECT_EQ(r.err, "iqtone-render: " + std::to_string(synth.ClippedSamples()) +
                         " samples clipped (held at full scale)\n");
    // Held, not wrapped: the waveform reaches full scale and never jumps across it.
    const auto samples = S16(r.out);
    int peak = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      peak = std::max(peak, std::abs(int{samples[i]}));
      if (i >= 2) {
        EXPECT_LT(std::abs(samples[i] - samples[i - 2]), 20000) << "at sample " << i;
      }
    }
    EXPECT_GE(peak, 32767);
  }
}

std::string Sha256(const std::string& path) {
  const Result r = RunProgram(Invocation({path}).Program(IQTONE_SHA256SUM));
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  return r.out.substr(0, 64);
}

TEST(RenderPrecise, ClassicOutputsKeepTheirBytes) {
  // Digests of what iqtone-render wrote before the precise mode and libsndfile came in.
  struct Case {
    std::vector<std::string> args;
    const char* wav;
    const char* raw;
  };
  const Case cases[] = {
      {{"--f1", "1000", "--f2", "-3000", "--a2", "50", "--delay", "5", "--frames", "480000"},
       "a0daadb2184394d6966de86fbd6e7737c60ff2998f09f718db03951222761150",
       "f6f77a51c275cda6c0dc3dd4c765703ed88328f8d13841833daee0f8b8492282"},
      {{"--f1", "23999", "--a1", "73", "--f2", "-17", "--a2", "100", "--delay", "-200", "--frames",
        "96000"},
       "3cccf90434d06f313b58a1da69c414ace94b3ba55af40ae6f3910f8251b6ae00",
       "cbb3e40b73a1cd666517b16766c467f796be535c7bbd96a07e656282757b7649"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ScratchDir dir;
    auto args = c.args;
    args.insert(args.end(), {"-o", dir / "c.wav"});
    ASSERT_TRUE(RunProgram(Invocation(args)).Exited(0));
    EXPECT_EQ(Sha256(dir / "c.wav"), c.wav);
    args = c.args;
    args.insert(args.end(), {"-o", "-"});
    ASSERT_TRUE(RunProgram(Invocation(args).StdoutTo(dir / "c.raw")).Exited(0));
    EXPECT_EQ(Sha256(dir / "c.raw"), c.raw);
  }
}

TEST(RenderPrecise, FifoTakesTheClassicFileAndRefusesOneSizedAtTheEnd) {
  ScratchDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader that is there before the program opens the FIFO, so that its open does not wait;
  // 100 frames fit the pipe's buffer.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto drain = [reader] {
    std::string got;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  };

  // The classic header states the length before the audio: the FIFO gets the whole file.
  const Result classic = RunProgram(Invocation({"--frames", "100", "-o", fifo}));
  EXPECT_TRUE(classic.Exited(0)) << classic.Describe();
  const std::string streamed = drain();
  ASSERT_TRUE(RunProgram(Invocation({"--frames", "100", "-o", dir / "file.wav"})).Exited(0));
  EXPECT_TRUE(streamed == ReadFile(dir / "file.wav"));

  // libsndfile's files get their sizes at the end, which a FIFO cannot take back.
  const Result precise =
      RunProgram(Invocation({"--precise", "--format", "s24", "--frames", "100", "-o", fifo}));
  EXPECT_TRUE(precise.Exited(1)) << precise.Describe();
  EXPECT_EQ(precise.err.rfind("iqtone-render: cannot write " + fifo + ": ", 0), 0u) << precise.err;
  EXPECT_NE(precise.err.find("FIFO"), std::string::npos) << precise.err;
  EXPECT_EQ(drain(), "");
  ::close(reader);
}

TEST(RenderPrecise, FileSizeLimitHitInTheMiddleLeavesNothingBehind) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "replacing a file" : "new file");
    ScratchDir dir;
    if (existing) rendertest::WriteFile(dir / "x.wav", "precious");
    const auto before = dir.List();
    // 10 s of s24 at 96 kHz is 5.76 MB; the limit stops libsndfile's writes after about a sixth.
    const Result r = RunProgram(Invocation({"--precise", "--rate", "96000", "--format", "s24",
                                            "--seconds", "10", "-o", dir / "x.wav"})
                                    .FileSizeLimit(rlim_t{1} << 20));
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_EQ(r.err.rfind("iqtone-render: cannot write ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(iqtone::fileio::SystemReason(EFBIG)), std::string::npos) << r.err;
    EXPECT_EQ(dir.List(), before);
    if (existing) {
      EXPECT_EQ(ReadFile(dir / "x.wav"), "precious");
    }
  }
}

}  // namespace
