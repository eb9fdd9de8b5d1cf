/*
 * Checks how a stereo stream is stored as a WAV file through SndfileWav and Output, and when the
 * header must change from RIFF to RF64. Stream makes reference audio in the process, Write sends
 * it through the open, write, close and finish steps, and the finished file is compared with that
 * audio, both as bytes and as libsndfile reads it. The failure test swaps the output's write
 * function for FailingWrite, which draws on the shared gBudget, so that budget has to be set
 * before each attempt.
 */
#include "render/sndfile_wav.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dsp/precise.h"
#include "fileio/output.h"
#include "support.h"

namespace {

using iqtone::dsp::PreciseSettings;
using iqtone::dsp::SampleFormat;
using iqtone::render::kHeaderAllowance;
using iqtone::render::kRiffLimit;
using iqtone::render::NeedsRf64;
using iqtone::render::Output;
using iqtone::render::SndfileWav;
using iqtone::render::WriteResult;
using rendertest::ReadFile;
using rendertest::ScratchDir;

TEST(RenderSndfileWav, Rf64OnlyWhereAPlainHeaderCannotStateTheSize) {
  struct Case {
    std::uint64_t dataBytes;
    bool rf64;
  };
  // The switch comes one byte past kRiffLimit - kHeaderAllowance, so both sides of that edge are
  // listed. The last entry needs the 64-bit type: 6 << 40 does not fit in 32 bits.
  const Case cases[] = {
      {0, false},
      {kRiffLimit - kHeaderAllowance, false},
      {kRiffLimit - kHeaderAllowance + 1, true},
      {kRiffLimit, true},
      {kRiffLimit + 1, true},
      {std::uint64_t{6} << 40, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NeedsRf64(c.dataBytes), c.rf64) << c.dataBytes;
  }
  // Every header libsndfile writes for our stereo files fits the allowance, so a WAV file's
  // RIFF size, header and data together, never passes its 32 bits.
  EXPECT_LT(kHeaderAllowance, 8192u);
  // The classic file's 16-bit limit of the old header is far below the switch.
  EXPECT_FALSE(NeedsRf64(static_cast<std::uint64_t>(1073741814) * 4 - kHeaderAllowance));
}

// Only rate, format and length vary between calls; the two tones are fixed. The result is raw
// sample data without a header.
std::string Stream(SampleFormat format, std::int32_t rate, std::size_t frames) {
  PreciseSettings s;
  s.rate = rate;
  s.format = format;
  s.tone1 = {true, 997.25, -1.0};
  s.tone2 = {true, -5003.5, -20.0};
  return rendertest::PreciseStream(s, frames);
}

// The whole finished file, header included, and what the writer itself said about its form, so
// that a test can hold one against the other.
struct Written {
  std::string bytes;
  bool rf64 = false;
};

// Writes frames of the format through SndfileWav and an Output, in pieces of 1000 frames.
Written Write(const ScratchDir& dir, SampleFormat format, std::int32_t rate,
              const std::string& data, std::size_t frames, std::uint64_t riffLimit) {
  const std::string target = dir / "x.wav";
  Output out;
  std::string error;
  EXPECT_TRUE(out.Open(target, error)) << error;
  EXPECT_TRUE(out.CanRewrite());
  SndfileWav wav;
  EXPECT_TRUE(wav.Open(out, rate, format, static_cast<std::int64_t>(frames), error, riffLimit))
      << error;
  // data.size() / frames is the size of one frame, so a piece always ends on a frame boundary. For
  // 4321 frames of 16-bit stereo, 17284 bytes, that gives four pieces of 4000 bytes and a last one
  // of 1284. frames must not be 0.
  const std::size_t piece = data.size() / frames * 1000;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const std::size_t n = std::min(piece, data.size() - at);
    EXPECT_EQ(wav.Write(data.data() + at, n, error), WriteResult::kOk) << error;
  }
  // The WAV writer works on top of out, so it is closed while out is still open; the target is
  // read only after Finish has succeeded.
  EXPECT_TRUE(wav.Close(error)) << error;
  EXPECT_TRUE(out.Finish(error)) << error;
  return {ReadFile(target), wav.IsRf64()};
}

TEST(RenderSndfileWav, PastTheLimitTheFileIsRf64AndReadsBackTheSame) {
  // The limit is lowered so that the switch shows on small files; the real one is 4 GiB.
  constexpr std::size_t kFrames = 4321;
  struct FormatCase {
    SampleFormat format;
    int subtype;
    int plainMajor;  // below the limit
  };
  const FormatCase formats[] = {
      {SampleFormat::kS16, SF_FORMAT_PCM_16, SF_FORMAT_WAV},
      {SampleFormat::kS24, SF_FORMAT_PCM_24, SF_FORMAT_WAVEX},
      {SampleFormat::kS32, SF_FORMAT_PCM_32, SF_FORMAT_WAVEX},
      {SampleFormat::kF32, SF_FORMAT_FLOAT, SF_FORMAT_WAVEX},
  };
  for (const FormatCase& f : formats) {
    const std::string data = Stream(f.format, 96000, kFrames);
    for (const bool pastLimit : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(f.format)) + (pastLimit ? " RF64" : " WAV"));
      // Without the switch the data sits exactly at limit - kHeaderAllowance, the largest size
      // that still gets a plain header. With limit equal to the data size it is past that point by
      // the whole allowance.
      const std::uint64_t limit = pastLimit ? data.size() : data.size() + kHeaderAllowance;
      ScratchDir dir;
      const Written w = Write(dir, f.format, 96000, data, kFrames, limit);
      EXPECT_EQ(w.rf64, pastLimit);
      EXPECT_EQ(w.bytes.substr(0, 4), pastLimit ? "RF64" : "RIFF");
      EXPECT_EQ(dir.List().size(), 1u) << "a temporary was left behind";

      SF_INFO info{};
      SNDFILE* in = sf_open((dir / "x.wav").c_str(), SFM_READ, &info);
      ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
      // The major format changes to RF64 past the limit, but the sample subtype has to stay the
      // same.
      EXPECT_EQ(info.format, (pastLimit ? SF_FORMAT_RF64 : f.plainMajor) | f.subtype);
      EXPECT_EQ(info.samplerate, 96000);
      EXPECT_EQ(info.channels, 2);
      EXPECT_EQ(info.frames, static_cast<sf_count_t>(kFrames));
      std::string back(data.size(), '\0');
      // The raw read returns the stored bytes without converting samples, so the comparison is
      // exact for the float format too.
      EXPECT_EQ(sf_read_raw(in, back.data(), static_cast<sf_count_t>(back.size())),
                static_cast<sf_count_t>(back.size()));
      EXPECT_TRUE(back == data) << "libsndfile reads other samples";
      sf_close(in);
      // The audio is the file's tail, after the header, unchanged.
      ASSERT_GT(w.bytes.size(), data.size());
      EXPECT_TRUE(w.bytes.compare(w.bytes.size() - data.size(), data.size(), data) == 0);
    }
  }
}

std::size_t gBudget = 0;
// Acts like a disk that fills up: while budget remains it may write less than asked, and once it
// is used up it fails with ENOSPC. With a budget of 10, a 44-byte request stores 10 bytes and the
// next call fails.
ssize_t FailingWrite(int fd, const void* data, std::size_t size) {
  if (gBudget == 0) {
    errno = ENOSPC;
    return -1;
  }
  const std::size_t n = std::min(size, gBudget);
  gBudget -= n;
  return ::write(fd, data, n);
}

TEST(RenderSndfileWav, FailedWriteReportsTheReasonAndLeavesNothing) {
  // 2000 frames of 24-bit stereo are 12000 bytes, so even the budget of 5000 runs out before the
  // audio is complete.
  for (const std::size_t budget : {std::size_t{10}, std::size_t{5000}}) {
    SCOPED_TRACE(budget);  // in the header, then in the audio
    ScratchDir dir;
    const std::string data = Stream(SampleFormat::kS24, 48000, 2000);
    Output out;
    out.SetWriteFunction(FailingWrite);
    // The previous round has used the budget up, so it is filled again before the output is
    // opened.
    gBudget = budget;
    std::string error;
    ASSERT_TRUE(out.Open(dir / "x.wav", error)) << error;
    SndfileWav wav;
    // Either step may be the one that reports the failure; Write is tried only if Open succeeded,
    // so error keeps the text of the step that failed.
    bool failed = !wav.Open(out, 48000, SampleFormat::kS24, 2000, error);
    if (!failed) failed = wav.Write(data.data(), data.size(), error) == WriteResult::kFailed;
    EXPECT_TRUE(failed);
    EXPECT_NE(error.find(iqtone::fileio::SystemReason(ENOSPC)), std::string::npos) << error;
    EXPECT_NE(error.find("x.wav"), std::string::npos) << error;
    out.Discard();
    EXPECT_TRUE(dir.List().empty());
  }
}

}  // namespace
