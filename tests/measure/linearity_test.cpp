// The stepped two-tone through a loop built here from Rapp's soft limiter with AM/PM (see
// rapp_model.h): each step's IMD3 and AM/PM against what the test computes from the model over
// whole cycles, the 1 dB compression point against the model's own gain curve, and the intercept
// against the model's small-signal cubic term; and the refusal where IMD3 never rises 3 dB per dB.
#include "measure/linearity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "rapp_model.h"

namespace {

using Complex = std::complex<double>;
using iqtone::measure::LinearityPlan;
using iqtone::measure::LinearityResult;

constexpr int kRate = 48000;
constexpr double kLowerHz = 700, kUpperHz = 1900;

// The model's two-tone at one drive, over 0.1 s (whole cycles of every tone and product).
struct ModelStep {
  Complex lower, upper, imd3Lower, imd3Upper;
};
ModelStep Model(const rapptest::RappModel& m, double driveDbfsPep) {
  const std::size_t n = kRate / 10;
  const double a = std::pow(10.0, driveDbfsPep / 20.0) / 2;
  std::vector<Complex> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    y[i] = m(a *
             (std::polar(1.0, 2 * M_PI * kLowerHz * t) + std::polar(1.0, 2 * M_PI * kUpperHz * t)));
  }
  return {rapptest::Bin(y.data(), n, kLowerHz, kRate) / a,
          rapptest::Bin(y.data(), n, kUpperHz, kRate) / a,
          rapptest::Bin(y.data(), n, 2 * kLowerHz - kUpperHz, kRate) / a,
          rapptest::Bin(y.data(), n, 2 * kUpperHz - kLowerHz, kRate) / a};
}

double Db(Complex c) { return 20.0 * std::log10(std::abs(c)); }

// The stimulus through the model, after 0.3 s of a quiet noise floor and followed by more of it.
std::vector<std::complex<float>> Loop(const LinearityPlan& plan, const rapptest::RappModel& m) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 1e-6);
  std::vector<std::complex<float>> rec;
  const auto quiet = [&](std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) rec.emplace_back(noise(rng), noise(rng));
  };
  quiet(kRate * 3 / 10);
  for (const Complex& x : iqtone::measure::RenderLinearityStimulus(plan)) {
    const Complex y = m(x);
    rec.emplace_back(y.real() + noise(rng), y.imag() + noise(rng));
  }
  quiet(kRate / 2);
  return rec;
}

LinearityPlan Plan() {
  std::string error;
  const auto plan =
      iqtone::measure::PlanLinearity(kRate, kLowerHz, kUpperHz, -40, 0, 1, 0.5, error);
  EXPECT_TRUE(plan) << error;
  return *plan;
}

// The drive at which the model's tone has lost 1 dB against its small-signal gain, by bisection
// (the gain falls steadily with drive).
double ModelCompression(const rapptest::RappModel& m) {
  const double small = Db(Model(m, -40).lower);
  double lo = -40, hi = 6;
  while (hi - lo > 0.005) {
    const double mid = (lo + hi) / 2;
    (Db(Model(m, mid).lower) <= small - 1.0 ? hi : lo) = mid;
  }
  return (lo + hi) / 2;
}

TEST(Linearity, SoftLimiterWithAmPm) {
  const LinearityPlan plan = Plan();
  const rapptest::RappModel model{1.0, 0.5, 1.0, 0.4, 0.7};
  const auto rec = Loop(plan, model);
  const LinearityResult r = iqtone::measure::MeasureLinearity(plan, rec.data(), rec.size());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_NEAR(static_cast<double>(r.startFrame), kRate * 0.3, kRate * 0.006);
  ASSERT_EQ(r.steps.size(), 41u);
  const ModelStep lowest = Model(model, -40);
  const double lowestPhase = (std::arg(lowest.lower) + std::arg(lowest.upper)) / 2;
  for (const auto& s : r.steps) {
    SCOPED_TRACE(s.driveDbfsPep);
    const ModelStep want = Model(model, s.driveDbfsPep);
    ASSERT_EQ(s.products.size(), 3u);
    EXPECT_NEAR(s.products[0].lowerDbc, Db(want.imd3Lower) - Db(want.lower), 0.5);
    EXPECT_NEAR(s.products[0].upperDbc, Db(want.imd3Upper) - Db(want.upper), 0.5);
    const double phase = (std::arg(want.lower) + std::arg(want.upper)) / 2 - lowestPhase;
    EXPECT_NEAR(s.phaseChangeDeg, phase * 180 / M_PI, 0.2);
    EXPECT_NEAR(s.gainChangeDb, Db(want.lower) - Db(lowest.lower), 0.05);
  }
  ASSERT_TRUE(r.compression) << r.compressionNote;
  EXPECT_NEAR(r.compression->inputDbfsPep, ModelCompression(model), 0.3);
  // The cubic term of the model at small drive, a3 |x|^2 x with a3 = -G^3 / (2 Asat^2) + j alpha G
  // (G = 1): IMD3 reaches the tone where a3 A^2 = 1, A per tone.
  const double a3 =
      std::abs(Complex(-1.0 / (2 * model.saturation * model.saturation), model.alpha));
  ASSERT_TRUE(r.intercept) << r.interceptNote;
  EXPECT_NEAR(r.intercept->inputDbfsPerTone, -10 * std::log10(a3), 1.0);
  EXPECT_NEAR(r.intercept->inputDbfsPep - r.intercept->inputDbfsPerTone, 6.02, 0.01);
  EXPECT_GE(r.intercept->steps.size(), 10u);
  EXPECT_EQ(r.intercept->steps.front(), 0u) << "the lowest steps rise 3 dB per dB";
}

// A limiter whose first term past the linear one is of the seventh order: IMD3 rises 7 dB per dB
// once it shows, so no intercept is drawn; its knee is still found.
TEST(Linearity, NoThirdOrderRegionNoIntercept) {
  const LinearityPlan plan = Plan();
  const rapptest::RappModel model{1.0, 0.6, 3.0, 0.0, 1.0};
  const auto rec = Loop(plan, model);
  const LinearityResult r = iqtone::measure::MeasureLinearity(plan, rec.data(), rec.size());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.intercept);
  EXPECT_FALSE(r.interceptNote.empty());
  ASSERT_TRUE(r.compression) << r.compressionNote;
  EXPECT_NEAR(r.compression->inputDbfsPep, ModelCompression(model), 0.3);
}

TEST(Linearity, RefusesWhatCannotBeMeasured) {
  std::string error;
  struct Case {
    double f1, f2, from, to, step, seconds;
  };
  for (const Case& c : std::vector<Case>{{700, 1900, 0, -40, 1, 0.5},
                                         {700, 1900, -40, 3, 1, 0.5},
                                         {700, 710, -40, 0, 1, 0.5},
                                         {700, 1900, -40, 0, 1, 0.01},
                                         {10000, 20000, -40, 0, 1, 0.5}}) {
    error.clear();
    EXPECT_FALSE(
        iqtone::measure::PlanLinearity(kRate, c.f1, c.f2, c.from, c.to, c.step, c.seconds, error));
    EXPECT_FALSE(error.empty());
  }
  const LinearityPlan plan = Plan();
  std::vector<std::complex<float>> silence(plan.totalFrames + kRate);
  EXPECT_FALSE(iqtone::measure::MeasureLinearity(plan, silence.data(), silence.size()).ok);
  EXPECT_FALSE(iqtone::measure::MeasureLinearity(plan, silence.data(), kRate).ok);
}

}  // namespace
