// A long recording read again from its file instead of copied: the frames and statistics the
// second reading gives are exactly those of the stretch held whole, for every kind of file read
// this way, from any point and in any order; the others (compressed) keep the temporary file;
// and a file changed after the first reading is found out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../measure/signal_generator.h"
#include "../render/support.h"
#include "analyze/input.h"
#include "analyze_support.h"

namespace {

using iqtone::analyze::Options;
using iqtone::analyze::ReadRecording;
using iqtone::measure::FileChanged;
using iqtone::measure::FrameStore;
using iqtone::measure::InputInfo;
using iqtone::measure::RereadFrames;
using iqtone::measure::SampleFormat;
using measuretest::GenSignal;
using rendertest::ScratchDir;

constexpr std::int64_t kFrames = 200003;

GenSignal Signal(SampleFormat format) {
  return {48000, format, kFrames, {{1234.5L, -3, 0}, {-7000.0L, -20, 1}}, {0.3L, 1.0L, 0}, -120};
}

void WriteRaw(const std::string& path, SampleFormat format) {
  rendertest::WriteFile(path, [&] {
    const auto bytes = measuretest::Generate(Signal(format));
    return std::string(bytes.begin(), bytes.end());
  }());
}

// The stretch held whole, and read with a store that keeps only the first 4096 frames.
struct Readings {
  FrameStore whole{std::numeric_limits<std::size_t>::max()};
  FrameStore counted;
  std::unique_ptr<RereadFrames> again;
  explicit Readings(const std::string& spill) : counted(4096, spill) {}
};

void Read(const Options& o, Readings& r) {
  InputInfo info;
  std::string error;
  ASSERT_TRUE(ReadRecording(o, r.whole, info, error)) << error;
  ASSERT_TRUE(ReadRecording(o, r.counted, info, error, &r.again)) << error;
}

TEST(Reread, FilesReadAgainGiveTheFramesHeldWhole) {
  struct Case {
    std::string name;
    int sfFormat;  // 0: raw frames of rawFormat
    SampleFormat rawFormat;
    double start;
    bool swap;
    bool readAgain;
  };
  const std::vector<Case> cases = {
      {"WAV s16", SF_FORMAT_WAV | SF_FORMAT_PCM_16, SampleFormat::kS16, 0, false, true},
      {"WAV s24 from 0.5 s", SF_FORMAT_WAV | SF_FORMAT_PCM_24, SampleFormat::kS24, 0.5, false,
       true},
      {"WAV float swapped", SF_FORMAT_WAV | SF_FORMAT_FLOAT, SampleFormat::kF32, 0, true, true},
      {"AIFF s16 from 1.25 s", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, SampleFormat::kS16, 1.25, false,
       true},
      {"FLAC s24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, SampleFormat::kS24, 0, false, false},
      {"raw s32 from 0.1 s swapped", 0, SampleFormat::kS32, 0.1, true, true},
      {"raw s24", 0, SampleFormat::kS24, 0, false, true},
      {"Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, SampleFormat::kF32, 0.2, false, false},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.input = dir / "stretch";
    o.start = c.start;
    o.swap = c.swap;
    if (c.sfFormat == 0) {
      o.raw = true;
      o.rate = 48000;
      o.format = c.rawFormat;
      WriteRaw(o.input, c.rawFormat);
    } else {
      analyzetest::WriteSound(o.input, Signal(SampleFormat::kF32), c.sfFormat);
    }
    Readings r(dir.path());
    Read(o, r);
    if (!c.readAgain) {
      EXPECT_EQ(r.again, nullptr);
      EXPECT_TRUE(r.counted.Spilled());
      continue;
    }
    ASSERT_NE(r.again, nullptr);
    EXPECT_TRUE(r.counted.Counted());
    EXPECT_FALSE(r.counted.Spilled());
    const std::size_t frames = r.whole.Frames();
    ASSERT_EQ(r.again->Frames(), frames);
    ASSERT_GT(frames, 130006u);  // every piece below lies inside
    const auto a = r.again->Stats();
    const auto w = r.whole.Stats();
    EXPECT_EQ(a.peak, w.peak);
    EXPECT_EQ(a.clipped, w.clipped);
    EXPECT_EQ(a.broken, w.broken);
    EXPECT_EQ(a.format, w.format);
    EXPECT_EQ(a.format, c.rawFormat);
    EXPECT_EQ(r.again->Contiguous(), nullptr);
    // All at once, across the reader's pieces, the last frame, then back to the start.
    const std::complex<float>* held = r.whole.Contiguous();
    for (const auto& [first, count] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, frames}, {60000, 70001}, {frames - 1, 1}, {130001, 5}, {0, 3}}) {
      std::vector<std::complex<float>> got(count);
      r.again->Read(first, count, got.data());
      EXPECT_EQ(0, std::memcmp(got.data(), held + first, count * sizeof got[0]))
          << "frames " << first << " + " << count;
    }
    EXPECT_TRUE(r.again->Unchanged());
  }
  EXPECT_EQ(dir.List().size(), 1u) << "a temporary file is left in " << dir.path();
}

TEST(Reread, AFileChangedAfterTheFirstReadingIsFoundOut) {
  struct Case {
    std::string name;
    void (*change)(int fd);
  };
  const std::vector<Case> cases = {
      {"frames appended", [](int fd) { ASSERT_EQ(::write(fd, "\1\2\3\4\5\6\7\10", 8), 8); }},
      {"a frame written over in place",
       [](int fd) { ASSERT_EQ(::pwrite(fd, "\1\2\3\4", 4, 4000), 4); }},
      {"cut short", [](int fd) { ASSERT_EQ(::ftruncate(fd, 100000 * 4), 0); }},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.input = dir / "stretch.s16";
    o.raw = true;
    o.rate = 48000;
    WriteRaw(o.input, SampleFormat::kS16);
    // Written long ago, so that a write within the clock's tick still moves the time.
    const int fd = ::open(o.input.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::futimens(fd, old), 0);
    Readings r(dir.path());
    Read(o, r);
    ASSERT_NE(r.again, nullptr);
    std::vector<std::complex<float>> got(r.again->Frames());
    EXPECT_NO_THROW(r.again->Read(0, got.size(), got.data()));
    EXPECT_TRUE(r.again->Unchanged());
    c.change(fd);
    ::close(fd);
    EXPECT_FALSE(r.again->Unchanged());
    try {
      r.again->Read(0, got.size(), got.data());
      ADD_FAILURE() << "the changed file was read as if unchanged";
    } catch (const FileChanged& e) {
      EXPECT_EQ(std::string(e.what()).rfind("the file changed while it was read; ", 0), 0u)
          << e.what();
    }
    EXPECT_THROW(r.again->Read(1000, 10, got.data()), FileChanged);
  }
}

}  // namespace
