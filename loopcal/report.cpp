#include "loopcal/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "measure/numbertext.h"

namespace iqtone::calibrate {

namespace {

std::string Format(const char* format, double a = 0, double b = 0, double c = 0, double d = 0) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, a, b, c, d);
  return measure::withoutNegativeZeros(buf,
                                   std::string_view(format).find("%+") != std::string_view::npos);
}

// JSON writes -0.0 as "-0.0": a reading of nothing reads 0.
void NoNegativeZeros(nlohmann::json& j) {
  if (j.is_number_float() && j.get<double>() == 0) {
    j = 0.0;
  } else if (j.is_structured()) {
    for (auto& item : j) NoNegativeZeros(item);
  }
}

const measure::LoopPoint& WorstImage(const measure::LoopMeasurement& m) {
  return *std::max_element(m.points.begin(), m.points.end(),
                           [](const auto& a, const auto& b) { return a.imageDbc < b.imageDbc; });
}

double Worst(const std::vector<double>& dbc) { return *std::max_element(dbc.begin(), dbc.end()); }

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The check summarised: the worst and the median image before and after in each band, both sides
// of 0 Hz together.
std::string CheckSummary(const LiveCheck& c, int rate) {
  struct Band {
    double from, to;
  };
  const Band bands[] = {{0, 1000}, {1000, 0.4 * rate}, {0.4 * rate, 0.5 * rate}};
  std::string out = "Check tones through the loop, image against the tone (worst / median):\n";
  out += "  band                      tones         before               after\n";
  for (const Band& b : bands) {
    std::vector<double> before, after;
    double lo = 1e300, hi = 0;
    for (std::size_t i = 0; i < c.freqHz.size(); ++i) {
      const double f = std::fabs(c.freqHz[i]);
      if (f < b.from || f >= b.to) continue;
      before.push_back(c.beforeDbc[i]);
      after.push_back(c.afterDbc[i]);
      lo = std::min(lo, f);
      hi = std::max(hi, f);
    }
    if (before.empty()) continue;
    out += Format("  +-%6.0f .. %6.0f Hz    %5.0f", lo, hi, static_cast<double>(before.size()));
    out += Format("   %6.1f / %6.1f dBc   %6.1f / %6.1f dBc\n", Worst(before), Median(before),
                  Worst(after), Median(after));
  }
  out += Format("Worst image of a check tone: before %.1f dBc, after %.1f dBc\n",
                Worst(c.beforeDbc), Worst(c.afterDbc));
  return out;
}

std::string CheckTable(const LiveCheck& c) {
  std::string out = "Check tones through the loop, image against the tone:\n";
  out += "    freq_hz   before    after\n";
  for (std::size_t i = 0; i < c.freqHz.size(); ++i)
    out += Format("%11.1f %6.1f dBc %6.1f dBc\n", c.freqHz[i], c.beforeDbc[i], c.afterDbc[i]);
  out += Format("Worst image of a check tone: before %.1f dBc, after %.1f dBc\n",
                Worst(c.beforeDbc), Worst(c.afterDbc));
  return out;
}

// The worst image the kept correction is expected to leave across the checked band (200 Hz to
// 0.45 of the rate), from the measurement's own uncertainty.
double PredictedWorstDbc(const measure::LoopMeasurement& m, int rate) {
  const std::vector<double> after =
      measure::PredictedAfterDbc(measure::ProfileFrom(m, rate, "", "", ""));
  double worst = -400;
  for (std::size_t i = 0; i < m.points.size(); ++i)
    if (std::fabs(m.points[i].freqHz) >= 200.0 && std::fabs(m.points[i].freqHz) <= 0.45 * rate)
      worst = std::max(worst, after[i]);
  return worst;
}

double BestFloorDbc(const measure::LoopMeasurement& m) {
  double best = 0;
  for (const measure::LoopPoint& p : m.points)
    if (p.used) best = std::min(best, measure::ImageFloorDbc(p.uncertainty));
  return best;
}

// Where the stimulus began: a live recording may start after the stimulus's first frames
// (its lead of silence), which is no latency at all.
std::string WhereFound(const measure::LoopMeasurement& m, bool live) {
  if (m.latencySeconds <= 0.0005)
    return live ? "The stimulus was found at once" : "The stimulus starts the recording";
  return Format("Stimulus found %.4f s into the recording", m.latencySeconds);
}

}  // namespace

std::string TextReport(const measure::LoopMeasurement& m, int rate, const std::string& profile,
                       const LiveCheck* live, bool verbose) {
  const measure::LoopPoint& worst = WorstImage(m);
  std::string out = WhereFound(m, live != nullptr);
  out += Format("; its clock %+.2f ppm against the stimulus's\n", m.clockPpm);
  out += Format("Noise %.1f dBFS/Hz per channel; the weakest tone %.1f dB above it\n",
                m.noiseDbfsHz, m.minSnrDb);
  out += Format(
      "Right against left: gain %+.3f dB, phase %+.3f deg, skew %+.4f us (fitted from "
      "300 Hz to %.0f Hz)\n",
      m.gainDb, m.phaseDeg, m.skewUs, 0.35 * rate);
  if (m.rightLagFrames != 0) {
    out += Format(
        "The right channel arrives %.0f whole frame(s) after the left: corrected as part of the "
        "skew\n",
        m.rightLagFrames);
  }
  out += Format("Image before correction: worst %.1f dBc at %.0f Hz over %.0f points\n",
                worst.imageDbc, worst.freqHz, static_cast<double>(m.points.size()));
  out += Format(
      "Expected after correction: %.1f dBc at worst from 200 Hz to %.0f Hz, the interpolation "
      "between the points included (the measurement trusts down to %.1f dBc)\n",
      PredictedWorstDbc(m, rate), 0.45 * rate, BestFloorDbc(m));
  if (live == nullptr) return out + "Profile written to " + profile + "\n";
  out += "Profile written to " + profile +
         Format(" (fitted %.1f s after the start)\n", live->secondsToProfile);
  return out + (verbose ? CheckTable(*live) : CheckSummary(*live, rate));
}

std::string JsonReport(const measure::LoopMeasurement& m, int rate, const std::string& profile,
                       const LiveCheck* live) {
  const measure::LoopPoint& worst = WorstImage(m);
  nlohmann::json j = {{"rate", rate},
                      {"latency_s", std::max(0.0, m.latencySeconds)},
                      {"right_lag_frames", m.rightLagFrames},
                      {"predicted_worst_after_dbc", PredictedWorstDbc(m, rate)},
                      {"measurement_floor_dbc", BestFloorDbc(m)},
                      {"clock_ppm", m.clockPpm},
                      {"noise_dbfs_hz", m.noiseDbfsHz},
                      {"min_snr_db", m.minSnrDb},
                      {"gain_db", m.gainDb},
                      {"phase_deg", m.phaseDeg},
                      {"skew_us", m.skewUs},
                      {"points", m.points.size()},
                      {"worst_image_before_dbc", worst.imageDbc},
                      {"worst_image_before_hz", worst.freqHz},
                      {"profile", profile}};
  if (live != nullptr) {
    j["seconds_to_profile"] = live->secondsToProfile;
    j["check_worst_before_dbc"] = Worst(live->beforeDbc);
    j["check_worst_after_dbc"] = Worst(live->afterDbc);
    nlohmann::json checks = nlohmann::json::array();
    for (std::size_t i = 0; i < live->freqHz.size(); ++i)
      checks.push_back({{"freq_hz", live->freqHz[i]},
                        {"before_dbc", live->beforeDbc[i]},
                        {"after_dbc", live->afterDbc[i]}});
    j["check"] = checks;
  }
  NoNegativeZeros(j);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string CurveCsv(const measure::LoopMeasurement& m) {
  std::string out =
      "freq_hz,gain_db,phase_deg,image_before_dbc,correction_re,correction_im,snr_db\n";
  for (const measure::LoopPoint& p : m.points) {
    out += Format("%.3f,%.6f,%.6f,%.3f,", p.freqHz, p.gainDb, p.phaseDeg, p.imageDbc);
    out += Format("%.9f,%.9f,%.2f\n", p.correction.real(), p.correction.imag(), p.snrDb);
  }
  return out;
}

std::string CheckCsv(const LiveCheck& live) {
  std::string out = "freq_hz,image_before_dbc,image_after_dbc\n";
  for (std::size_t i = 0; i < live.freqHz.size(); ++i)
    out += Format("%.3f,%.3f,%.3f\n", live.freqHz[i], live.beforeDbc[i], live.afterDbc[i]);
  return out;
}

PlotCurve TargetLine(int rate, double dbc) {
  const double edge = 0.5 * rate;
  return {Format("target %.0f dBc", dbc), {-edge, -1.0, 1.0, edge}, {dbc, dbc, dbc, dbc}};
}

PlotCurve FloorCurve(const std::vector<measure::LoopPoint>& points) {
  PlotCurve floor{"the measurement's floor", {}, {}};
  for (const measure::LoopPoint& q : points) {
    if (!q.used) continue;
    floor.freqHz.push_back(q.freqHz);
    floor.dbc.push_back(measure::ImageFloorDbc(q.uncertainty));
  }
  return floor;
}

std::vector<PlotCurve> FitCurves(const measure::LoopMeasurement& m, int rate, double targetDbc) {
  PlotCurve after{"predicted after correction", {}, {}};
  after.dbc = measure::PredictedAfterDbc(measure::ProfileFrom(m, rate, "", "", ""));
  for (const measure::LoopPoint& q : m.points) after.freqHz.push_back(q.freqHz);
  return {ImageBeforeCurve(m.points), after, FloorCurve(m.points), TargetLine(rate, targetDbc)};
}

PlotCurve ImageBeforeCurve(const std::vector<measure::LoopPoint>& points) {
  PlotCurve before{"before correction", {}, {}};
  for (const measure::LoopPoint& q : points) {
    before.freqHz.push_back(q.freqHz);
    before.dbc.push_back(q.imageDbc);
  }
  return before;
}

std::vector<PlotCurve> CheckCurves(const LiveCheck& live) {
  return {{"before correction", live.freqHz, live.beforeDbc},
          {"after correction", live.freqHz, live.afterDbc}};
}

std::string CheckTitle(const std::string& output, const std::string& input) {
  return "Image of a tone through the loop, " + output + " to " + input;
}

}  // namespace iqtone::calibrate
