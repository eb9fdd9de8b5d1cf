// iqtone-render writes the type of file its output's name says (or --type): the lossless types
// hold the stream sample for sample, the lossy ones a stream libsndfile decodes at the rate and
// level set, and a name or a type that cannot hold the stream is refused before anything is
// written.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/precise.h"
#include "support.h"

namespace {

using iqtone::dsp::PreciseSettings;
using iqtone::dsp::SampleFormat;
using rendertest::Invocation;
using rendertest::ReadFile;
using rendertest::Result;
using rendertest::RunProgram;
using rendertest::ScratchDir;

constexpr std::size_t kFrames = 9000;

// The stream's samples as libsndfile hands out ints: the format's code in the top bits.
std::vector<int> AsInts(const std::string& raw, SampleFormat format) {
  const int width = iqtone::dsp::BytesPerSample(format);
  std::vector<int> out(raw.size() / static_cast<std::size_t>(width));
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t v = 0;
    for (int b = 0; b < width; ++b) {
      // Bytes come least significant first and are shifted so that the last lands in bits 24 to
      // 31: for s16 the bytes 34 12 (hex) move by 16 and 24 and give 0x12340000. The cast to
      // unsigned char keeps a byte of 0x80 or more from sign-extending over the others.
      v |= std::uint32_t{static_cast<unsigned char>(raw[i * width + b])} << (8 * (4 - width + b));
    }
    out[i] = static_cast<int>(v);
  }
  return out;
}

// Owns the libsndfile handle, so an ASSERT that leaves a test early still closes the file. A
// failed open leaves file null, which each test asserts against before it reads. The object must
// not be copied, as both copies would close one handle. info starts zeroed, as libsndfile expects
// before a file is opened for reading.
struct Opened {
  SF_INFO info{};
  SNDFILE* file = nullptr;
  explicit Opened(const std::string& path) { file = sf_open(path.c_str(), SFM_READ, &info); }
  ~Opened() {
    if (file != nullptr) sf_close(file);
  }
};

TEST(RenderFileType, LosslessTypesHoldTheStreamSampleForSample) {
  struct Case {
    const char* name;
    const char* format;
    SampleFormat sampleFormat;
    int major;
  };
  const Case cases[] = {
      {"p.flac", "s16", SampleFormat::kS16, SF_FORMAT_FLAC},
      {"p.FLAC", "s24", SampleFormat::kS24, SF_FORMAT_FLAC},
      {"p.aiff", "s24", SampleFormat::kS24, SF_FORMAT_AIFF},
      {"p.aif", "s32", SampleFormat::kS32, SF_FORMAT_AIFF},
      {"p.w64", "f32", SampleFormat::kF32, SF_FORMAT_W64},
      {"p.caf", "s32", SampleFormat::kS32, SF_FORMAT_CAF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreciseSettings s;
    s.rate = 96000;
    s.format = c.sampleFormat;
    s.tone1 = {true, 1000.25, -3.0};
    s.tone2 = {true, -7000.5, -20.0};
    // The same flag picks the --dither argument below, so the reference stream and the program
    // agree on it. No seed is passed, so the dithered rows match only while the program's default
    // seed equals that of PreciseSettings.
    s.dither = c.sampleFormat != SampleFormat::kF32;
    const std::string expected = rendertest::PreciseStream(s, kFrames);
    ScratchDir dir;
    const Result r = RunProgram(Invocation(
        {"--precise", "--rate", "96000", "--format", c.format, "--f1", "1000.25", "--level1", "-3",
         "--f2", "-7000.5", "--level2", "-20", "--dither", s.dither ? "tpdf" : "none", "--frames",
         std::to_string(kFrames), "-o", dir / c.name}));
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.err, "");
    const Opened in(dir / c.name);
    ASSERT_NE(in.file, nullptr);
    EXPECT_EQ(in.info.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_EQ(in.info.samplerate, 96000);
    EXPECT_EQ(in.info.channels, 2);
    ASSERT_EQ(in.info.frames, static_cast<sf_count_t>(kFrames));
    if (c.sampleFormat == SampleFormat::kF32) {
      std::vector<float> got(kFrames * 2);
      ASSERT_EQ(sf_read_float(in.file, got.data(), std::ssize(got)), std::ssize(got));
      // Bytes are compared, not values, so even a zero of the other sign counts as a change.
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), expected.size()), 0);
    } else {
      std::vector<int> got(kFrames * 2);
      // sf_read_int scales narrower samples up to the full int: an s24 code of 1 reads back as
      // 256, the same place AsInts puts it. FLAC, AIFF and CAF can thus be compared alike,
      // whatever their byte order on disk.
      ASSERT_EQ(sf_read_int(in.file, got.data(), std::ssize(got)), std::ssize(got));
      EXPECT_TRUE(got == AsInts(expected, c.sampleFormat)) << "other samples read back";
    }
  }
}

TEST(RenderFileType, TheClassicStreamGoesIntoAFlacFileAndARawFileUnchanged) {
  ScratchDir dir;
  const std::vector<std::string> tone = {
      "--f1", "1000",    "--f2", "-3000",    "--a2",
      "50",   "--delay", "5",    "--frames", std::to_string(kFrames)};
  // Starts from a fresh copy of the tone arguments on each call, so the runs differ only in output
  // and extra options and can be compared with one another.
  auto with = [&](const std::string& output, std::vector<std::string> more = {}) {
    std::vector<std::string> args = tone;
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"-o", output});
    return RunProgram(Invocation(args));
  };
  const Result raw = with("-");
  ASSERT_TRUE(raw.Exited(0)) << raw.Describe();
  ASSERT_TRUE(with(dir / "c.raw").Exited(0));
  EXPECT_TRUE(ReadFile(dir / "c.raw") == raw.out);
  // The name gives no hint of FLAC, so the type has to come from --type, here in capitals.
  ASSERT_TRUE(with(dir / "c.sound", {"--type", "FLAC"}).Exited(0));
  for (const char* name : {"c.sound"}) {
    const Opened in(dir / name);
    ASSERT_NE(in.file, nullptr);
    EXPECT_EQ(in.info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    EXPECT_EQ(in.info.samplerate, 48000);
    std::vector<short> got(kFrames * 2);
    ASSERT_EQ(sf_read_short(in.file, got.data(), std::ssize(got)), std::ssize(got));
    EXPECT_EQ(std::memcmp(got.data(), raw.out.data(), raw.out.size()), 0);
  }
}

TEST(RenderFileType, LossyTypesDecodeAtTheRateAndLevelSet) {
  struct Case {
    const char* name;
    const char* rate;
    int format;
  };
  const Case cases[] = {
      {"p.ogg", "96000", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"p.opus", "48000", SF_FORMAT_OGG | SF_FORMAT_OPUS},
      {"p.mp3", "44100", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // One second of a -6 dBFS tone: its decoded level (the rms of the middle half, as a peak)
    // stays within a dB of it; the codecs' transients at the ends are left out.
    const Result r =
        RunProgram(Invocation({"--precise", "--rate", c.rate, "--f1", "1000", "--level1", "-6",
                               "--seconds", "1", "-o", dir / c.name}));
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    const Opened in(dir / c.name);
    ASSERT_NE(in.file, nullptr);
    EXPECT_EQ(in.info.format, c.format);
    EXPECT_EQ(in.info.samplerate, std::stoi(c.rate));
    EXPECT_EQ(in.info.channels, 2);
    // Sized from the frame count the file reports instead of rate times seconds, since a lossy
    // codec may pad the stream.
    std::vector<float> got(static_cast<std::size_t>(in.info.frames) * 2);
    ASSERT_GT(got.size(), 0u);
    sf_read_float(in.file, got.data(), std::ssize(got));
    double power = 0;
    const std::size_t from = got.size() / 4, to = got.size() * 3 / 4;
    for (std::size_t i = from; i < to; ++i) power += double{got[i]} * got[i];
    // A sine of peak A has a mean square of A * A / 2, so doubling the mean gives the peak
    // squared. At -6 dBFS A is about 0.501, the mean square about 0.126, and 10 * log10(0.251)
    // about -6. The mean runs over the samples of both channels together.
    EXPECT_NEAR(10 * std::log10(2 * power / static_cast<double>(to - from)), -6.0, 1.0);
  }
}

TEST(RenderFileType, ANameOrTypeThatCannotHoldTheStreamIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--seconds", "1", "-o", "{}/p.jpg"}, "its extension names no type of sound file"},
      {{"--seconds", "1", "-o", "{}/p.png"}, "end the name in .wav, .flac"},
      {{"--precise", "--format", "f32", "--seconds", "1", "-o", "{}/p.flac"},
       "FLAC holds 16 or 24 bits, not f32"},
      {{"--precise", "--rate", "96000", "--seconds", "1", "-o", "{}/p.opus"},
       "Opus runs at 48000 frames/s, not 96000"},
      {{"--precise", "--rate", "192000", "--seconds", "1", "-o", "{}/p.mp3"},
       "MP3 runs at 44100 or 48000 frames/s"},
      {{"--seconds", "1", "--type", "jpeg", "-o", "{}/p.wav"}, "--type must be wav, flac"},
      {{"--seconds", "1", "--type", "flac", "-o", "-"}, "--type names a file's type"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      // The scratch directory exists only inside the loop, so the table writes {} for it and the
      // two characters are swapped for its path here; an output of - passes through as it is.
      if (a.starts_with("{}")) a = dir.path() + a.substr(2);
    }
    SCOPED_TRACE(::testing::PrintToString(args));
    const Result r = RunProgram(Invocation(args));
    EXPECT_TRUE(r.Exited(2)) << r.Describe();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // Each case has its own new directory, so any entry in it, even a file of zero length, means
    // the output was created before the refusal.
    EXPECT_TRUE(dir.List().empty()) << "something was written";
  }
}

}  // namespace
