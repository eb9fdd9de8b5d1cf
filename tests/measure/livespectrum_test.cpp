// The live display's spectrum on signals made here from the formulas: where a tone is drawn and
// at what level, the order of the bins, and an average that is the plain mean of the last few
// spectra and keeps nothing of older ones.
#include "measure/livespectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "signal_generator.h"

namespace {

using iqtone::measure::BinDbfs;
using iqtone::measure::Centred;
using iqtone::measure::IqBlock;
using iqtone::measure::LiveSpectrum;
using iqtone::measure::MeanOfSpectra;
using iqtone::measure::SampleFormat;

constexpr std::size_t kPoints = 8192;
constexpr std::int32_t kRate = 48000;
constexpr double kBinHz = static_cast<double>(kRate) / kPoints;

// kPoints complex samples of the given tones (frequencies in bins), made from the formulas.
IqBlock Tones(std::vector<measuretest::GenTone> tones, SampleFormat format = SampleFormat::kF32) {
  measuretest::GenSignal s;
  s.rate = kRate;
  s.format = format;
  s.frames = kPoints;
  for (auto& t : tones) t.freqHz *= kBinHz;
  s.tones = std::move(tones);
  const std::vector<std::uint8_t> bytes = measuretest::Generate(s);
  IqBlock block;
  iqtone::measure::AppendFrames(bytes.data(), kPoints, format, false, block);
  return block;
}

// The drawn index of a frequency in bins: -rate/2 first, 0 Hz in the middle.
std::size_t At(long bins) {
  return static_cast<std::size_t>(static_cast<long>(kPoints / 2) + bins);
}

TEST(MeasureLiveSpectrum, ATonesLevelIsDrawnOnItsOwnSideOfZeroAndNothingElseRises) {
  struct Case {
    long bins;  // the tone's frequency, in bins
    double dbfs;
  };
  for (const Case c : {Case{171, -6}, Case{-171, -6}, Case{0, -20}, Case{-4000, -1},
                       Case{3500, -60}, Case{-4096, -10}}) {
    SCOPED_TRACE(::testing::Message() << c.bins << " bins at " << c.dbfs << " dBFS");
    LiveSpectrum spectrum(kPoints);
    spectrum.Add(Tones({{static_cast<long double>(c.bins), c.dbfs, 0.3L}}).iq.data());
    const std::vector<float>& d = spectrum.Dbfs();
    ASSERT_EQ(d.size(), kPoints);
    EXPECT_NEAR(d[At(c.bins)], c.dbfs, 0.001);
    // Past the window's main lobe nothing is within 150 dB of the tone; on the other side of
    // 0 Hz (its image, for a tone off 0 Hz and off -rate/2) nothing at all is drawn above the
    // format's floor.
    for (std::size_t i = 0; i < kPoints; ++i) {
      const long from = static_cast<long>(i) - static_cast<long>(At(c.bins));
      const long apart = std::min(std::labs(from), static_cast<long>(kPoints) - std::labs(from));
      if (apart > 8) {
        ASSERT_LT(d[i], c.dbfs - 150) << "bin " << i;
      }
    }
  }
}

TEST(MeasureLiveSpectrum, BinsRunFromMinusHalfTheRateWithZeroInTheMiddle) {
  const std::vector<double> power = {1.0, 1e-1, 1e-2, 1e-3, 0.0, 1e-5, 1e-6, 1e-7};
  std::vector<double> centred(power.size());
  Centred(power.data(), power.size(), centred.data());
  std::vector<float> dbfs;
  for (double p : centred) dbfs.push_back(BinDbfs(p));
  // FFT order is 0, +1, +2, +3, -4, -3, -2, -1; silence reads the display's floor.
  const std::vector<float> want = {
      iqtone::measure::kSilentBinDbfs, -50, -60, -70, 0, -10, -20, -30};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(dbfs[i], want[i]) << i;
}

TEST(MeasureLiveSpectrum, AverageIsTheMeanOfTheLastSpectraOnly) {
  // A loud two-tone, then a quiet single tone elsewhere: once as many quiet spectra as are
  // averaged have come, the loud one has left no trace in any bin.
  const IqBlock loud = Tones({{-900, 0}, {1500, -3}});
  const IqBlock quiet = Tones({{300, -40}});
  for (int averaging : {1, 2, 4, 32}) {
    SCOPED_TRACE(::testing::Message() << "averaging " << averaging);
    LiveSpectrum spectrum(kPoints);
    spectrum.SetAveraging(averaging);
    std::vector<std::vector<double>> own(2, std::vector<double>(kPoints));
    spectrum.PowerOf(loud.iq.data(), own[0].data());
    spectrum.PowerOf(quiet.iq.data(), own[1].data());
    spectrum.Add(loud.iq.data());
    for (int k = 1; k <= averaging; ++k) {
      spectrum.Add(quiet.iq.data());
      const int loudHeld = k < averaging ? 1 : 0;
      const int held = loudHeld + k;
      ASSERT_EQ(spectrum.Held(), static_cast<std::size_t>(std::min(held, averaging)));
      for (long bins : {-900L, 1500L, 300L, 2000L}) {
        const std::size_t fft = static_cast<std::size_t>((bins + static_cast<long>(kPoints)) %
                                                         static_cast<long>(kPoints));
        const double mean = (loudHeld * own[0][fft] + k * own[1][fft]) / held;
        EXPECT_NEAR(spectrum.Dbfs()[At(bins)], 10 * std::log10(mean), 1e-3)
            << "after " << k << " quiet spectra, bin " << bins;
        EXPECT_NEAR(spectrum.Power()[At(bins)], mean, mean * 1e-9)
            << "after " << k << " quiet spectra, bin " << bins;
      }
    }
  }
}

TEST(MeasureLiveSpectrum, SilenceAfterAFullScaleToneReadsExactlySilent) {
  // No running sum: a stream that falls silent is drawn silent, not at a rounding floor.
  const IqBlock tone = Tones({{1000, 0}});
  const IqBlock silence = Tones({});
  LiveSpectrum spectrum(kPoints);
  spectrum.SetAveraging(8);
  for (int i = 0; i < 3; ++i) spectrum.Add(tone.iq.data());
  for (int i = 0; i < 8; ++i) spectrum.Add(silence.iq.data());
  for (float d : spectrum.Dbfs()) ASSERT_EQ(d, iqtone::measure::kSilentBinDbfs);
}

TEST(MeasureLiveSpectrum, NewAveragingOrClearStartsAfresh) {
  const IqBlock a = Tones({{-500, -6}});
  const IqBlock b = Tones({{700, -6}});
  LiveSpectrum spectrum(kPoints);
  spectrum.SetAveraging(4);
  spectrum.Add(a.iq.data());
  spectrum.SetAveraging(2);
  EXPECT_EQ(spectrum.Held(), 0u);
  EXPECT_EQ(spectrum.Dbfs()[At(-500)], iqtone::measure::kSilentBinDbfs);
  spectrum.Add(b.iq.data());
  EXPECT_LT(spectrum.Dbfs()[At(-500)], -150);
  EXPECT_NEAR(spectrum.Dbfs()[At(700)], -6, 0.001);
  spectrum.Clear();
  EXPECT_EQ(spectrum.Held(), 0u);
  spectrum.Add(a.iq.data());
  EXPECT_NEAR(spectrum.Dbfs()[At(-500)], -6, 0.001);
  EXPECT_LT(spectrum.Dbfs()[At(700)], -150);
}

TEST(MeasureLiveSpectrum, MeanOfSpectraWeighsEachAlike) {
  const std::vector<std::vector<double>> spectra = {{1, 0, 4}, {3, 0, 2}, {5, 6, 0}};
  std::vector<double> mean(3, std::numeric_limits<double>::quiet_NaN());
  MeanOfSpectra(spectra.data(), 3, 3, mean.data());
  EXPECT_EQ(mean, (std::vector<double>{3, 2, 2}));
  MeanOfSpectra(spectra.data(), 2, 3, mean.data());
  EXPECT_EQ(mean, (std::vector<double>{2, 0, 3}));
}

}  // namespace

namespace {

// A tone that steps down in level while another one steps up, each spectrum on its own: peak
// hold keeps in every bin the loudest each was, min hold the quietest, no hold the last; a new
// hold starts from the next spectrum alone.
TEST(MeasureLiveSpectrum, PeakAndMinHoldKeepTheExtremeOfEveryBin) {
  const std::vector<IqBlock> blocks = {Tones({{-900, -10}, {1500, -60}}),
                                       Tones({{-900, -30}, {1500, -20}}),
                                       Tones({{-900, -50}, {1500, -40}})};
  struct Case {
    iqtone::measure::TraceHold hold;
    double wantAt900, wantAt1500;  // dBFS
  };
  for (const Case& c : {Case{iqtone::measure::TraceHold::kNone, -50, -40},
                        Case{iqtone::measure::TraceHold::kPeak, -10, -20},
                        Case{iqtone::measure::TraceHold::kMin, -50, -60}}) {
    SCOPED_TRACE(static_cast<int>(c.hold));
    LiveSpectrum spectrum(kPoints);
    spectrum.SetAveraging(1);
    spectrum.SetHold(c.hold);
    for (const IqBlock& b : blocks) spectrum.Add(b.iq.data());
    EXPECT_NEAR(spectrum.Dbfs()[At(-900)], c.wantAt900, 0.01);
    EXPECT_NEAR(spectrum.Dbfs()[At(1500)], c.wantAt1500, 0.01);
    spectrum.SetHold(c.hold);
    spectrum.Add(blocks[1].iq.data());
    EXPECT_NEAR(spectrum.Dbfs()[At(-900)], -30, 0.01);
    EXPECT_NEAR(spectrum.Dbfs()[At(1500)], -20, 0.01);
  }
}

}  // namespace
