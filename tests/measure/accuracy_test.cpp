// The analyzer's readings against streams made from the formulas with a known imbalance, at
// 48 and 192 kHz, s24 and f32, 10 s each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "measure/analyzer.h"
#include "signal_generator.h"

namespace {

using iqtone::measure::Analyzer;
using iqtone::measure::AnalyzerConfig;
using iqtone::measure::PhaseKind;
using iqtone::measure::Report;
using iqtone::measure::SampleFormat;
using measuretest::DbOf;
using measuretest::GenImbalance;
using measuretest::GenSignal;
using measuretest::GenTone;

// An intermodulation product put into the stream at a set level against its nearer tone.
struct SetProduct {
  // The test takes 3 or 5 here: 3 gives the multiplier pair 2 and 1, 5 gives 3 and 2.
  int order;
  // True puts the product above the higher tone, false below the lower one; that tone is also its
  // level reference.
  bool upper;
  // Added to the nearer tone's level, so -60 against a tone at -12 dBFS puts the product at -72
  // dBFS.
  double dbc;
};

struct Case {
  std::string name;
  std::int32_t rate;
  SampleFormat format;
  std::vector<GenTone> tones;  // the first two form the two-tone when there are products
  GenImbalance imbalance;
  std::vector<SetProduct> products;
  PhaseKind kind;
  long double noiseDbfsPerHz = -400;  // none
};

// Renders the signal to bytes and analyzes them with a new Analyzer at the signal's own rate, so
// no analyzer state carries over from one case to the next.
Report Measure(const GenSignal& s) {
  Analyzer analyzer(AnalyzerConfig{.rate = s.rate});
  const auto bytes = measuretest::Generate(s);
  return analyzer.Analyze(bytes.data(), static_cast<std::size_t>(s.frames), s.format, false);
}

// Looks a tone up by signed frequency, so callers need not rely on the order of the report. The
// first reading less than 0.5 Hz away wins, and null means there is none. The pointer refers into
// the report and is valid only as long as that report is.
const iqtone::measure::ToneReading* FindTone(const Report& r, long double freqHz) {
  for (const auto& t : r.tones) {
    if (std::fabs(t.freqHz - static_cast<double>(freqHz)) < 0.5) return &t;
  }
  return nullptr;
}

// The largest error of each kind in one case, printed as a row of the accuracy table.
struct Errors {
  // -1 marks a kind with nothing noted. It prints as a dash and also passes the upper-limit
  // checks, which lets a one-tone case go through the skew check without a skew reading.
  double freqHz = -1, levelDb = -1, imageDb = -1, imdDb = -1, gainDb = -1, phaseDeg = -1,
         skewNs = -1;
  double lowestImage = 0;
  // Errors are never negative here, so the first one noted replaces the -1 even when it is exactly
  // 0.
  void Note(double& worst, double error) { worst = std::max(worst, std::fabs(error)); }
  void Print(const std::string& name) const {
    // The scale changes the unit for display only: a frequency error of 0.0004 Hz is printed as
    // 0.4 in the mHz column.
    auto cell = [](double v, double scale) {
      char b[32];
      if (v < 0) return std::string("-");
      std::snprintf(b, sizeof b, "%.2g", v * scale);
      return std::string(b);
    };
    std::printf("| %-44s | %7s | %8s | %6s | %6s | %8s | %8s | %6s |\n", name.c_str(),
                cell(freqHz, 1000).c_str(), cell(levelDb, 1).c_str(), cell(imageDb, 1).c_str(),
                cell(imdDb, 1).c_str(), cell(gainDb, 1).c_str(), cell(phaseDeg, 1).c_str(),
                cell(skewNs, 1).c_str());
  }
};

TEST(MeasureAccuracy, ReadingsMatchTheFormulasWithinTheirTolerances) {
  // clang-format off
  const std::vector<Case> cases = {
      {"one tone, gain and phase, 48k s24", 48000, SampleFormat::kS24,
       {{1234.567L, -6, 0.3L}}, {1.0L, 5.0L, 0}, {}, PhaseKind::kUnknown},
      {"negative tone, 192k f32", 192000, SampleFormat::kF32,
       {{-23456.789L, -3, 1.1L}}, {-1.0L, -5.0L, 0}, {}, PhaseKind::kUnknown},
      {"image near -100 dBc, 48k f32", 48000, SampleFormat::kF32,
       {{3000.0L, -6, 0.7L}}, {0.0001L, 0.001L, 0}, {}, PhaseKind::kUnknown},
      {"image near -100 dBc in noise, 192k s24", 192000, SampleFormat::kS24,
       {{-12345.678L, -1, 2.0L}}, {-0.0001L, -0.001L, 0}, {}, PhaseKind::kUnknown, -150},
      {"two tones, skew only, 192k s24", 192000, SampleFormat::kS24,
       {{-2000.0L, -7, 0.2L}, {3500.0L, -7, 2.5L}}, {0, 0, 20.0L}, {}, PhaseKind::kSkew},
      {"two tones, skew the other way, 48k f32", 48000, SampleFormat::kF32,
       {{-1500.25L, -8, 0.9L}, {4100.5L, -9, 0.1L}}, {0.4L, 0, -20.0L}, {}, PhaseKind::kSkew},
      {"one-sample skew, 48k s24", 48000, SampleFormat::kS24,
       {{-3000.0L, -6, 0.5L}, {9000.0L, -6, 1.5L}}, {0, 0, 1e6L / 48000}, {}, PhaseKind::kSkew},
      {"two tones, constant phase, 48k s24", 48000, SampleFormat::kS24,
       {{1000.0L, -10, 0.5L}, {6500.0L, -10, 1.5L}}, {-0.3L, -5.0L, 0}, {}, PhaseKind::kConstant},
      {"three tones in noise, all three, 192k s24", 192000, SampleFormat::kS24,
       {{1000.0L, -10, 0.4L}, {7000.0L, -12, 1.4L}, {-9000.0L, -14, 2.4L}},
       {-0.7L, 3.0L, -8.0L}, {}, PhaseKind::kBoth, -150},
      {"two-tone IMD down to -100 dBc, 48k f32", 48000, SampleFormat::kF32,
       {{700.0L, -7, 0.0L}, {1900.0L, -7, 0.8L}}, {},
       {{3, false, -70}, {3, true, -100}, {5, false, -100}, {5, true, -85}}, PhaseKind::kNone},
      {"two-tone IMD, unequal tones, 192k s24", 192000, SampleFormat::kS24,
       {{-3000.0L, -6, 0.3L}, {8000.0L, -12, 1.3L}}, {},
       {{3, false, -95}, {3, true, -60}, {5, false, -80}, {5, true, -100}}, PhaseKind::kNone},
      {"two-tone IMD in noise, 192k f32", 192000, SampleFormat::kF32,
       {{700.0L, -7, 0.0L}, {1900.0L, -7, 0.8L}}, {},
       {{3, false, -100}, {3, true, -100}, {5, false, -100}, {5, true, -100}}, PhaseKind::kNone,
       -150},
  };
  // clang-format on
  std::printf("| %-44s | %7s | %8s | %6s | %6s | %8s | %8s | %6s |\n", "case (worst error)",
              "f mHz", "level dB", "img dB", "IMD dB", "gain dB", "phase °", "skew ns");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The signal gets its own copy of the tones, so products can be appended to it below while
    // c.tones stays the list of tones the report must contain. At 48 kHz, 10 s are 480000 frames.
    GenSignal s{c.rate, c.format, 10LL * c.rate, c.tones, c.imbalance, c.noiseDbfsPerHz};
    const GenTone& a = c.tones[0];
    // With a single tone b is the same tone as a, which keeps the references below valid.
    const GenTone& b = c.tones.size() > 1 ? c.tones[1] : c.tones[0];
    // Frequencies are compared with their sign, so -3000 Hz is the lower tone beside 8000 Hz.
    const bool aLower = a.freqHz < b.freqHz;
    const GenTone& lower = aLower ? a : b;
    const GenTone& upper = aLower ? b : a;
    for (const SetProduct& p : c.products) {
      // The nearer tone is taken k times and the farther one k - 1 times. For 700 and 1900 Hz,
      // order 3 falls at 2*700 - 1900 = -500 Hz and 2*1900 - 700 = 3100 Hz, order 5 at -1700 Hz
      // and 4300 Hz.
      const int k = p.order == 3 ? 2 : 3;
      const long double f = p.upper ? k * upper.freqHz - (k - 1) * lower.freqHz
                                    : k * lower.freqHz - (k - 1) * upper.freqHz;
      const GenTone& near = p.upper ? upper : lower;
      // Products go in as ordinary tones whose phase depends on the order, 1.8 rad for order 3 and
      // 3.0 rad for order 5.
      s.tones.push_back({f, near.levelDbfs + p.dbc, 0.6L * p.order});
    }
    const Report r = Measure(s);
    Errors e;
    // Compared with c.tones and not s.tones: a product that was put in must not be reported as a
    // tone of its own.
    ASSERT_EQ(r.tones.size(), c.tones.size());
    for (const GenTone& t : c.tones) {
      const auto* got = FindTone(r, t.freqHz);
      ASSERT_NE(got, nullptr) << "tone at " << static_cast<double>(t.freqHz) << " Hz";
      // The imbalance alters the tone itself as well as creating its image, so the expected level
      // comes from the resulting amplitude and not from the nominal levelDbfs.
      const auto plus = measuretest::ToneAmplitude(t, c.imbalance);
      const auto minus = measuretest::ImageAmplitude(t, c.imbalance);
      e.Note(e.freqHz, got->freqHz - static_cast<double>(t.freqHz));
      e.Note(e.levelDb, got->levelDbfs - static_cast<double>(DbOf(std::abs(plus))));
      // Without an image the expected ratio would need the logarithm of zero, so there is nothing
      // to compare and imageDb keeps its -1.
      if (std::abs(minus) > 0) {
        const double image = static_cast<double>(DbOf(std::abs(minus)) - DbOf(std::abs(plus)));
        ASSERT_TRUE(got->imageDbc.has_value());
        e.Note(e.imageDb, *got->imageDbc - image);
        e.lowestImage = std::min(e.lowestImage, image);
      }
    }
    EXPECT_LE(e.freqHz, 0.001);
    EXPECT_LE(e.levelDb, 0.01);
    EXPECT_LE(e.imageDb, 0.5);
    const auto& im = r.imbalance;
    // Streams made without an imbalance, such as those with products, skip these comparisons.
    if (c.imbalance.gainDb != 0 || c.imbalance.phaseDeg != 0 || c.imbalance.skewUs != 0) {
      ASSERT_TRUE(im.measured);
      e.Note(e.gainDb, im.gainDb - static_cast<double>(c.imbalance.gainDb));
      e.Note(e.phaseDeg, im.phaseDeg - static_cast<double>(c.imbalance.phaseDeg));
      // At a single frequency a delay looks just like a constant phase offset. It takes a second
      // tone to separate the two, so a skew reading is required only from two tones up.
      if (c.tones.size() >= 2) {
        ASSERT_TRUE(im.skewUs.has_value());
        // Skew is held in microseconds, and the factor 1000 gives the error in nanoseconds for the
        // 1.0 limit below.
        e.Note(e.skewNs, 1000 * (*im.skewUs - static_cast<double>(c.imbalance.skewUs)));
      }
      EXPECT_LE(e.gainDb, 0.001);
      EXPECT_LE(e.phaseDeg, 0.01);
      EXPECT_LE(e.skewNs, 1.0);
      EXPECT_EQ(im.kind, c.kind);
    }
    if (!c.products.empty()) {
      // Orders 3 and 5, each with a lower and an upper product.
      ASSERT_EQ(r.imd.size(), 4u);
      // Peak envelope level: the amplitudes of both tones add linearly before the conversion to
      // dB. Two tones at -7 dBFS give about -0.98 dBFS.
      const double pep = static_cast<double>(DbOf(std::abs(measuretest::ToneAmplitude(lower, {})) +
                                                  std::abs(measuretest::ToneAmplitude(upper, {}))));
      for (const SetProduct& p : c.products) {
        SCOPED_TRACE("IMD" + std::to_string(p.order) + (p.upper ? " upper" : " lower"));
        // Matched by order and side, so the sequence of the entries in the report does not matter.
        const auto it = std::find_if(r.imd.begin(), r.imd.end(), [&](const auto& q) {
          return q.order == p.order && q.upper == p.upper;
        });
        ASSERT_NE(it, r.imd.end());
        ASSERT_TRUE(it->dbc && it->dbPep);
        const double nearDb = static_cast<double>((p.upper ? upper : lower).levelDbfs);
        e.Note(e.imdDb, *it->dbc - p.dbc);
        // The same product against the envelope peak: -70 dBc on a tone at -7 dBFS is -77 dBFS, or
        // about -76.02 dB below a peak of -0.98 dBFS.
        e.Note(e.imdDb, *it->dbPep - (nearDb + p.dbc - pep));
      }
      EXPECT_LE(e.imdDb, 0.5);
    }
    // A failed EXPECT still gets its row printed, while a failed ASSERT leaves the test at once,
    // without this row or those of the later cases.
    e.Print(c.name);
  }
}

}  // namespace

namespace {

// The correction is meant for iqtone-render's precise options, which act on the right channel as
// the imbalance does here: played with it, a stream with that imbalance has its images nulled.
TEST(MeasureAccuracy, TheReportedCorrectionNullsTheImages) {
  // Local type that hides the larger Case above; this test needs no products, noise or expected
  // kind.
  struct Case {
    std::vector<GenTone> tones;
    GenImbalance imbalance;
  };
  const std::vector<Case> cases = {
      {{{1500.0L, -6, 0.2L}}, {1.0L, 5.0L, 0}},
      {{{-2000.0L, -8, 0.3L}, {4000.0L, -8, 1.3L}}, {0.8L, -3.0L, 12.0L}},
      {{{700.0L, -10, 0.1L}, {-6000.0L, -12, 0.9L}, {9000.0L, -14, 2.0L}}, {-0.5L, 4.0L, -15.0L}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tones.size() << " tone(s)");
    // One second of noise-free stream, 48000 frames, is used for both measurements.
    GenSignal s{48000, SampleFormat::kF32, 48000, c.tones, c.imbalance};
    const Report before = Measure(s);
    ASSERT_TRUE(before.imbalance.measured);
    const auto& im = before.imbalance;
    // The correction is added to the imbalance already in the stream, so an exact one is its
    // negative: a gain of 1.0 dB needs -1.0 dB to end at 0. Gain, phase and delay are all applied
    // before the second measurement.
    s.imbalance.gainDb += im.correctGainDb;
    s.imbalance.phaseDeg += im.correctPhaseDeg;
    s.imbalance.skewUs += im.correctDelayUs;
    const Report after = Measure(s);
    ASSERT_EQ(after.tones.size(), c.tones.size());
    for (std::size_t i = 0; i < c.tones.size(); ++i) {
      // Both reports are read by index, so they have to list the tones in the same order. An image
      // reading must be present even after the correction.
      ASSERT_TRUE(before.tones[i].imageDbc && after.tones[i].imageDbc);
      // Shows that there was an image to remove: 1 dB with 5 degrees, for instance, gives one near
      // -23 dBc. Without this check a stream with hardly any imbalance could pass the -100 dBc
      // limit with no help from the correction.
      EXPECT_GT(*before.tones[i].imageDbc, -40.0);
      EXPECT_LT(*after.tones[i].imageDbc, -100.0);
    }
  }
}

}  // namespace
