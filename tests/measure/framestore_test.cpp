// A stretch kept on disk against the same stretch held in memory: what is read back, the sample
// statistics, and every reading of the analysis, for stores that move to their file at the first
// frame, part-way through or never, filled in pieces that fall across every boundary the analysis
// reads by; and for a stretch only counted and read again from the file it is in.
#include "measure/framestore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <complex>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure/analyzer.h"
#include "measure/fileframes.h"
#include "measure/report.h"
#include "signal_generator.h"

namespace {

using iqtone::measure::Analyzer;
using iqtone::measure::AnalyzerConfig;
using iqtone::measure::FrameStore;
using iqtone::measure::IqBlock;
using iqtone::measure::RawFileReader;
using iqtone::measure::RereadFrames;
using iqtone::measure::SampleFormat;
using measuretest::GenSignal;
using measuretest::GenTone;

struct Filling {
  std::size_t memoryFrames;
  std::size_t piece;  // frames per Append
};

// Held whole, on disk from the first frame, moved part-way, with pieces of one frame, of an odd
// size, and of the readers' own size.
const std::vector<Filling> kFillings = {
    {std::numeric_limits<std::size_t>::max(), 65536},
    {0, 65536},
    {0, 4093},
    {100000, 1000},
    {123457, 65536},
};

// For the readings, which cost an analysis each: held, moved at once with pieces of an odd size,
// moved part-way with the readers' pieces.
const std::vector<Filling> kReadingFillings = {kFillings[0], kFillings[2], kFillings[4]};

// Each filling with each of the two ways past memory.
std::vector<std::pair<Filling, bool>> Combined(const std::vector<Filling>& fillings) {
  std::vector<std::pair<Filling, bool>> all;
  for (const Filling& f : fillings) {
    all.emplace_back(f, false);
    all.emplace_back(f, true);
  }
  return all;
}

void Fill(FrameStore& store, const std::vector<std::uint8_t>& bytes, SampleFormat format,
          std::size_t piece, bool swap = false) {
  const std::size_t frameBytes =
      2 * static_cast<std::size_t>(iqtone::measure::BytesPerSample(format));
  const std::size_t frames = bytes.size() / frameBytes;
  for (std::size_t at = 0; at < frames; at += piece) {
    const std::size_t n = std::min(piece, frames - at);
    ASSERT_TRUE(store.Append(bytes.data() + at * frameBytes, n, format, swap)) << store.Error();
  }
}

IqBlock Whole(const std::vector<std::uint8_t>& bytes, SampleFormat format, bool swap = false) {
  IqBlock block;
  const std::size_t frameBytes =
      2 * static_cast<std::size_t>(iqtone::measure::BytesPerSample(format));
  iqtone::measure::AppendFrames(bytes.data(), bytes.size() / frameBytes, format, swap, block);
  return block;
}

// An unlinked file holding bytes, open for reading; -1 when it cannot be made.
int FileHolding(const std::vector<std::uint8_t>& bytes) {
  char name[] = "/tmp/framestore-test.XXXXXX";
  const int fd = ::mkostemp(name, O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(name);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Json(const iqtone::measure::Report& r, std::int32_t rate, SampleFormat format) {
  iqtone::measure::InputInfo info{"stretch", "raw", rate, format, 0, false, false};
  return iqtone::measure::JsonReport(info, r);
}

TEST(FrameStore, FramesAndStatisticsReadBackAsAppended) {
  // f32 with clipped and broken samples, the first broken one after the move to disk.
  GenSignal s{48000, SampleFormat::kF32, 300001, {{1234.0L, 1.0L, 0}}, {}};
  auto bytes = measuretest::Generate(s);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const std::size_t frame : {std::size_t{150001}, std::size_t{299999}}) {
    std::memcpy(bytes.data() + frame * 8 + 4, &nan, sizeof nan);
  }
  for (const bool swap : {false, true}) {
    const IqBlock whole = Whole(bytes, s.format, swap);
    // Kept, or (for a source read again) only counted beyond memory.
    for (const auto& [f, counting] : Combined(kFillings)) {
      SCOPED_TRACE(testing::Message()
                   << "memory " << f.memoryFrames << ", pieces of " << f.piece
                   << (swap ? ", swapped" : "") << (counting ? ", counted" : ""));
      FrameStore store(f.memoryFrames);
      store.SetRereadable(counting);
      Fill(store, bytes, s.format, f.piece, swap);
      const bool beyond = f.memoryFrames < whole.iq.size();
      EXPECT_EQ(store.Spilled(), beyond && !counting);
      EXPECT_EQ(store.Counted(), beyond && counting);
      ASSERT_EQ(store.Frames(), whole.iq.size());
      const auto stats = store.Stats();
      EXPECT_EQ(stats.peak, whole.peak);
      EXPECT_EQ(stats.clipped, whole.clipped);
      EXPECT_GT(stats.clipped, 0u);
      EXPECT_EQ(stats.broken, 2u);
      EXPECT_EQ(stats.firstBroken, 150001u);
      EXPECT_EQ(stats.format, SampleFormat::kF32);
      if (store.Counted()) {
        std::complex<float> one;
        EXPECT_THROW(store.Read(0, 1, &one), std::logic_error);
        EXPECT_EQ(store.Contiguous(), nullptr);
        continue;
      }
      // Pieces across the file's and the pieces' boundaries, and the last frame alone.
      for (const auto& [first, count] : std::vector<std::pair<std::size_t, std::size_t>>{
               {0, 300001}, {99999, 3}, {123456, 70000}, {300000, 1}}) {
        std::vector<std::complex<float>> got(count);
        store.Read(first, count, got.data());
        EXPECT_EQ(0, std::memcmp(got.data(), whole.iq.data() + first, count * sizeof got[0]))
            << "frames " << first << " + " << count;
      }
    }
  }
}

TEST(FrameStore, IntegerSamplesAreKeptInTheirOwnSizeAndReadBackExactly) {
  struct Case {
    SampleFormat format;
    std::size_t fileFrameBytes;
  };
  for (const Case& c : std::vector<Case>{
           {SampleFormat::kS16, 4}, {SampleFormat::kS24, 6}, {SampleFormat::kS32, 8}}) {
    // Clipped at full scale, so that both limits of the format are among the samples.
    GenSignal s{48000, c.format, 250001, {{-777.0L, 1.5L, 0}}, {}, -100};
    const auto bytes = measuretest::Generate(s);
    for (const bool swap : {false, true}) {
      const IqBlock whole = Whole(bytes, s.format, swap);
      for (const Filling& f : {kFillings[2], kFillings[3]}) {
        SCOPED_TRACE(testing::Message()
                     << iqtone::measure::SampleFormatName(c.format) << ", memory " << f.memoryFrames
                     << (swap ? ", swapped" : ""));
        FrameStore store(f.memoryFrames);
        Fill(store, bytes, s.format, f.piece, swap);
        ASSERT_TRUE(store.Spilled());
        ASSERT_EQ(store.Frames(), whole.iq.size());
        EXPECT_EQ(store.FileBytes(), store.Frames() * c.fileFrameBytes);
        EXPECT_EQ(store.Stats().clipped, whole.clipped);
        EXPECT_GT(whole.clipped, 0u);
        for (const auto& [first, count] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {0, 250001}, {65535, 65538}, {250000, 1}}) {
          std::vector<std::complex<float>> got(count);
          store.Read(first, count, got.data());
          EXPECT_EQ(0, std::memcmp(got.data(), whole.iq.data() + first, count * sizeof got[0]))
              << "frames " << first << " + " << count;
        }
      }
    }
  }
}

TEST(FrameStore, ReadingsOfAStretchOnDiskAreThoseOfTheStretchHeld) {
  struct Case {
    std::string name;
    GenSignal signal;
    // Frames silenced in the middle: a gap, whose edges fall inside the averaged stretches.
    std::size_t gapFrom = 0;
    std::size_t gapTo = 0;
  };
  const std::vector<Case> cases = {
      {"tone in noise, s16",
       {48000, SampleFormat::kS16, 350411, {{-1000.5L, -6, 0}}, {0.5L, 1.5L, 20}, -150}},
      {"two-tone with a gap, s24",
       {48000, SampleFormat::kS24, 401234, {{700.0L, -12, 0}, {1900.0L, -12, 0.3L}}, {}, -160},
       150000,
       190000},
      {"multitone, f32",
       {96000,
        SampleFormat::kF32,
        300000,
        {{1000.0L, -20, 0}, {2000.0L, -20, 1}, {3000.0L, -20, 2}, {5000.0L, -20, 3}},
        {},
        -170}},
      {"tone at 384000 frames/s, s32",
       {384000, SampleFormat::kS32, 600001, {{-37000.0L, -1, 0}}, {-0.2L, 0.7L, -3}, -165}},
      {"noise alone, s16", {48000, SampleFormat::kS16, 200000, {}, {}, -120}},
  };
  for (const Case& c : cases) {
    auto bytes = measuretest::Generate(c.signal);
    const std::size_t frameBytes = bytes.size() / static_cast<std::size_t>(c.signal.frames);
    std::fill(bytes.begin() + static_cast<long>(c.gapFrom * frameBytes),
              bytes.begin() + static_cast<long>(c.gapTo * frameBytes), std::uint8_t{0});
    Analyzer analyzer(AnalyzerConfig{.rate = c.signal.rate});
    const auto held = analyzer.Analyze(Whole(bytes, c.signal.format));
    const std::string expected = Json(held, c.signal.rate, c.signal.format);
    // Not only to the printed digits: the same sums in the same order give the same numbers.
    const auto expectSame = [&](const iqtone::measure::Report& kept) {
      ASSERT_EQ(kept.tones.size(), held.tones.size());
      for (std::size_t i = 0; i < held.tones.size(); ++i) {
        EXPECT_EQ(kept.tones[i].freqHz, held.tones[i].freqHz);
        EXPECT_EQ(kept.tones[i].levelDbfs, held.tones[i].levelDbfs);
        EXPECT_EQ(kept.tones[i].imageDbc, held.tones[i].imageDbc);
      }
      EXPECT_EQ(kept.noiseFloorDbfsPerHz, held.noiseFloorDbfsPerHz);
      EXPECT_EQ(kept.crestFactorDb, held.crestFactorDb);
      EXPECT_EQ(kept.peakDbfs, held.peakDbfs);
      EXPECT_EQ(kept.imbalance.gainDb, held.imbalance.gainDb);
      EXPECT_EQ(kept.imbalance.phaseDeg, held.imbalance.phaseDeg);
      EXPECT_EQ(Json(kept, c.signal.rate, c.signal.format), expected);
    };
    for (const Filling& f : kReadingFillings) {
      SCOPED_TRACE(testing::Message()
                   << c.name << ": memory " << f.memoryFrames << ", pieces of " << f.piece);
      FrameStore store(f.memoryFrames);
      Fill(store, bytes, c.signal.format, f.piece);
      expectSame(analyzer.Analyze(store));
    }
    {
      // Only counted, then read again from the file the frames are in.
      SCOPED_TRACE(c.name + ": read again from its file");
      const int fd = FileHolding(bytes);
      ASSERT_GE(fd, 0);
      FrameStore store(kFillings[2].memoryFrames);
      store.SetRereadable(true);
      Fill(store, bytes, c.signal.format, kFillings[2].piece);
      ASSERT_TRUE(store.Counted());
      EXPECT_FALSE(store.Spilled());
      const RereadFrames again(std::make_unique<RawFileReader>(fd, true, 0, c.signal.format), fd,
                               iqtone::measure::StampOf(fd), store.Frames(), store.Stats(), false);
      expectSame(analyzer.Analyze(again));
    }
    // The readings are of the signal: the tones are found where they were put.
    ASSERT_EQ(held.tones.size(), c.signal.tones.size()) << c.name;
  }
}

TEST(FrameStore, AFileThatCannotBeMadeOrWrittenIsSaidAndLeavesTheStoreEmpty) {
  GenSignal s{48000, SampleFormat::kS16, 300000, {{1000.0L, -6, 0}}, {}};
  const auto bytes = measuretest::Generate(s);
  {
    FrameStore store(1000, "/nonexistent-folder-of-the-test");
    ASSERT_TRUE(store.Append(bytes.data(), 1000, s.format, false));
    EXPECT_FALSE(store.Append(bytes.data() + 4000, 1000, s.format, false));
    EXPECT_EQ(store.Error(), "no temporary file can be made in /nonexistent-folder-of-the-test");
    EXPECT_EQ(store.ErrorNumber(), ENOENT);
    EXPECT_EQ(store.Frames(), 0u);
    EXPECT_FALSE(store.Spilled());
  }
  {
    // A file that stops growing part-way (as a full disk would stop it): here at 1 MB.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    FrameStore store(1000);
    bool ok = true;
    for (std::size_t at = 0; ok && at < 300000; at += 10000) {
      ok = store.Append(bytes.data() + at * 4, 10000, s.format, false);
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(store.Error().rfind("the temporary file cannot be written in ", 0), 0u)
        << store.Error();
    EXPECT_EQ(store.ErrorNumber(), EFBIG);
    EXPECT_EQ(store.Frames(), 0u);
    EXPECT_FALSE(store.Spilled());
  }
}

}  // namespace
