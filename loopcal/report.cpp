/*
 * Turns a loop measurement, and the check tones if there were any, into text, JSON, CSV and the
 * curves for the plot. Nothing is written here: each function returns its result and leaves the
 * output to the caller. A null live pointer means a run without check tones, and the reports then
 * leave that part out. The reports need at least one measured point and, with live, at least one
 * check tone, because they look up the worst of each.
 */
#include "loopcal/report.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace iqtone::calibrate {

namespace {

// Takes doubles only, so counts are cast before they are passed, and formats must use
// floating-point conversions. Arguments the format does not use are ignored, and text beyond 511
// characters is cut off.
std::string Format(const char* format, double a = 0, double b = 0, double c = 0, double d = 0) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, a, b, c, d);
  return buf;
}

// The worst image is the largest value, as dBc counts up towards the tone: -40 is worse than -60.
// The points must not be empty, since the end iterator would be dereferenced; of equal points the
// first is returned.
const measure::LoopPoint& WorstImage(const measure::LoopMeasurement& m) {
  return *std::max_element(m.points.begin(), m.points.end(),
                           [](const auto& a, const auto& b) { return a.imageDbc < b.imageDbc; });
}

double Worst(const std::vector<double>& dbc) { return *std::max_element(dbc.begin(), dbc.end()); }

// The three vectors run in parallel, one entry per tone, and must be equally long. The two worst
// values are found separately and may belong to different tones.
std::string CheckTable(const LiveCheck& c) {
  std::string out = "Check tones through the loop, image against the tone:\n";
  out += "    freq_hz   before    after\n";
  for (std::size_t i = 0; i < c.freqHz.size(); ++i)
    out += Format("%11.1f %6.1f dBc %6.1f dBc\n", c.freqHz[i], c.beforeDbc[i], c.afterDbc[i]);
  out += Format("Worst image of a check tone: before %.1f dBc, after %.1f dBc\n",
                Worst(c.beforeDbc), Worst(c.afterDbc));
  return out;
}

}  // namespace

std::string TextReport(const measure::LoopMeasurement& m, int rate, const std::string& profile,
                       const LiveCheck* live) {
  const measure::LoopPoint& worst = WorstImage(m);
  std::string out;
  out += Format(
      "Stimulus found %.4f s into the recording; its clock %+.2f ppm against the "
      "stimulus's\n",
      m.latencySeconds, m.clockPpm);
  out += Format("Noise %.1f dBFS/Hz per channel; the weakest tone %.1f dB above it\n",
                m.noiseDbfsHz, m.minSnrDb);
  // The upper limit is printed from the rate, not taken from the measurement: at 48000 it reads
  // 16800 Hz.
  out += Format(
      "Right against left: gain %+.3f dB, phase %+.3f deg, skew %+.4f us (fitted from "
      "300 Hz to %.0f Hz)\n",
      m.gainDb, m.phaseDeg, m.skewUs, 0.35 * rate);
  out += Format("Image before correction: worst %.1f dBc at %.0f Hz over %.0f points\n",
                worst.imageDbc, worst.freqHz, static_cast<double>(m.points.size()));
  if (live == nullptr) return out + "Profile written to " + profile + "\n";
  out +=
      "Profile written to " + profile + Format(" %.1f s after the start\n", live->secondsToProfile);
  return out + CheckTable(*live);
}

// The object is dumped without indentation, so the report is a single line. The library sorts the
// keys by name, whatever their order here, and writes a number that is not finite as null.
std::string JsonReport(const measure::LoopMeasurement& m, int rate, const std::string& profile,
                       const LiveCheck* live) {
  const measure::LoopPoint& worst = WorstImage(m);
  nlohmann::json j = {{"rate", rate},
                      {"latency_s", m.latencySeconds},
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
    // Each tone becomes one object, as a list of pairs that start with a string is read as keys
    // and values.
    nlohmann::json checks = nlohmann::json::array();
    for (std::size_t i = 0; i < live->freqHz.size(); ++i)
      checks.push_back({{"freq_hz", live->freqHz[i]},
                        {"before_dbc", live->beforeDbc[i]},
                        {"after_dbc", live->afterDbc[i]}});
    j["check"] = checks;
  }
  return j.dump() + "\n";
}

std::string CurveCsv(const measure::LoopMeasurement& m) {
  std::string out =
      "freq_hz,gain_db,phase_deg,image_before_dbc,correction_re,correction_im,snr_db\n";
  for (const measure::LoopPoint& p : m.points) {
    // A row has seven columns and Format() takes four values, so it is built in two halves; the
    // first ends in a comma.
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

PlotCurve ImageBeforeCurve(const std::vector<measure::LoopPoint>& points) {
  PlotCurve before{"before correction", {}, {}};
  for (const measure::LoopPoint& q : points) {
    before.freqHz.push_back(q.freqHz);
    before.dbc.push_back(q.imageDbc);
  }
  return before;
}

// Before comes first, so the plot gives it the first colour and draws the corrected curve over it.
std::vector<PlotCurve> CheckCurves(const LiveCheck& live) {
  return {{"before correction", live.freqHz, live.beforeDbc},
          {"after correction", live.freqHz, live.afterDbc}};
}

std::string CheckTitle(const std::string& output, const std::string& input) {
  return "Image of a tone through the loop, " + output + " to " + input;
}

}  // namespace iqtone::calibrate
