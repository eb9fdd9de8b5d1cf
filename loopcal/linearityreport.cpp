/*
 * Turns one measured two-tone sweep into three texts: a padded table for people, a JSON object on
 * one line, and a CSV of the steps. The table is put together from StepCells, CompressionLine and
 * InterceptLine, which can also be called alone, so a row or a closing line reads the same
 * wherever it is shown. Products near the floor appear as a bound in the table's cells, while the
 * JSON keeps their figures and adds a flag, and the CSV gives the floor beside them. Nothing is
 * kept between calls.
 */
#include "loopcal/linearityreport.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

namespace iqtone::linearity {

namespace {

// The attribute has the compiler check the arguments against the format: 1 is the place of the
// format string, 2 that of the first argument.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  // At most 511 characters come back: vsnprintf cuts the rest and still ends the string.
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// No "-0.00": a figure that rounds to zero is printed as zero.
double Shown(double v, int decimals) {
  // The limit is half a unit of the last printed place. With 2 decimals -0.004 gives 0.4 and
  // becomes 0, while -0.006 gives 0.6 and is passed on unrounded, for printf to show as -0.01.
  const double scale = std::pow(10.0, decimals);
  return std::fabs(v) * scale < 0.5 ? 0.0 : v;
}

// With a floor of -80 dBc, -78 is near it and exactly -77 is not.
bool NearFloor(double dbc, const measure::LinearityStep& s) {
  return dbc < s.floorDbc + kNearFloorDb;
}

// A product's figure, or the bound it lies under.
std::string Cell(double value, double dbc, const measure::LinearityStep& s) {
  // value - dbc is the offset between the two units, so the bound comes out in value's own unit;
  // for the dBc cell the offset is 0. With dbc -78, value -84 and a floor of -80.4 the bound is -6
  // - 80.4 + 3 = -83.4, printed as <-83. Rounding up keeps the figure below the printed bound.
  if (NearFloor(dbc, s)) return Format("<%.0f", std::ceil(value - dbc + s.floorDbc + kNearFloorDb));
  return Format("%.1f", value);
}

// Gives a number for the JSON where Format gives text: 1.23456 at 3 decimals is 1235 / 1000 =
// 1.235.
double Round(double v, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale + 0.0;  // no -0
}

// steps holds indices into all and must be in sweep order, since only its first and last give the
// range. With drives from -40 in steps of 1 dB, the indices 2, 3 and 5 print as 3 steps, -38.0 to
// -35.0, and the gap at 4 does not show.
std::string StepList(const std::vector<std::size_t>& steps,
                     const std::vector<measure::LinearityStep>& all) {
  if (steps.empty()) return {};
  return Format("%zu steps, %.1f to %.1f dBFS PEP", steps.size(), all[steps.front()].driveDbfsPep,
                all[steps.back()].driveDbfsPep);
}

}  // namespace

// The plan must hold at least one drive, as the heading prints its first and last.
std::string TextReport(const measure::LinearityPlan& plan, const measure::LinearityResult& r,
                       const std::string& source) {
  std::string s = Format(
      "Linearity of %s: two tones at %.1f and %.1f Hz, %zu steps of %.2f s from %.1f to %.1f "
      "dBFS PEP at %d Hz\n",
      source.c_str(), plan.lowerHz, plan.upperHz, plan.drivesDbfsPep.size(),
      static_cast<double>(plan.stepFrames) / plan.rate, plan.drivesDbfsPep.front(),
      plan.drivesDbfsPep.back(), plan.rate);
  s += Format("Small-signal gain %.2f dB (a tone out against a tone in)\n\n",
              Shown(r.smallSignalGainDb, 2));
  s += Format("%7s %7s %7s %6s %7s", "drive", "lower", "upper", "AM/AM", "AM/PM");
  for (const char* q : {"IMD3", "IMD5", "IMD7"}) s += Format(" %6s %6s", q, q);
  s += Format("\n%7s %7s %7s %6s %7s", "dBFSPEP", "dBFS", "dBFS", "dB", "deg");
  for (int q = 0; q < 3; ++q) s += Format(" %6s %6s", "dBc", "dBPEP");
  s += "\n";
  // The widths of the five cells ahead of the products. The product pairs start at index 5, which
  // is why an odd i below is a dBc cell.
  static constexpr const char* kWidths[] = {"%7s", " %7s", " %7s", " %6s", " %7s"};
  for (const auto& step : r.steps) {
    const std::vector<std::string> cells = StepCells(step);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // The products: each pair's dBc one narrower, as its header is.
      const char* width = i < std::size(kWidths) ? kWidths[i] : (i % 2 == 1 ? " %5s" : " %6s");
      s += Format(width, cells[i].c_str());
    }
    s += "\n";
  }
  // The 3 dB is typed out here, so it has to change together with kNearFloorDb.
  s += "(IMD: the worse of the two sides; < x: within 3 dB of the step's floor, below x)\n\n";
  s += CompressionLine(r) + "\n" + InterceptLine(r) + "\n";
  return s;
}

std::vector<std::string> StepCells(const measure::LinearityStep& step) {
  std::vector<std::string> cells = {Format("%.1f", Shown(step.driveDbfsPep, 1)),
                                    Format("%.2f", step.lowerDbfs), Format("%.2f", step.upperDbfs),
                                    Format("%.2f", Shown(step.gainChangeDb, 2)),
                                    Format("%.2f", Shown(step.phaseChangeDeg, 2))};
  for (const auto& q : step.products) {
    // One dBc figure decides for both cells, so a pair is either two figures or two bounds.
    const double dbc = q.WorstDbc();
    cells.push_back(Cell(dbc, dbc, step));
    cells.push_back(Cell(q.WorstDbPep(), dbc, step));
  }
  return cells;
}

// Ends without a newline, as InterceptLine does; TextReport adds it.
std::string CompressionLine(const measure::LinearityResult& r) {
  if (!r.compression) return "No compression point: " + r.compressionNote;
  return Format("1 dB compression at %.2f dBFS PEP in, %.2f dBFS PEP out",
                r.compression->inputDbfsPep, r.compression->outputDbfsPep);
}

std::string InterceptLine(const measure::LinearityResult& r) {
  if (!r.intercept) return "No intercept: " + r.interceptNote;
  const auto& ip = *r.intercept;
  return Format(
      "Third-order intercept %.2f dBFS per tone (%.2f dBFS PEP) in, %.2f dBFS per tone out; "
      "fitted over %s",
      ip.inputDbfsPerTone, ip.inputDbfsPep, ip.outputDbfsPerTone,
      StepList(ip.steps, r.steps).c_str());
}

std::string JsonReport(const measure::LinearityPlan& plan, const measure::LinearityResult& r,
                       const std::string& source) {
  // The ordered kind keeps keys as they are set, so moving an assignment moves its key in the
  // output.
  nlohmann::ordered_json j;
  j["source"] = source;
  j["rate"] = plan.rate;
  j["tonesHz"] = {plan.lowerHz, plan.upperHz};
  j["stepSeconds"] = Round(static_cast<double>(plan.stepFrames) / plan.rate, 6);
  j["startSeconds"] = Round(static_cast<double>(r.startFrame) / plan.rate, 6);
  j["smallSignalGainDb"] = Round(r.smallSignalGainDb, 4);
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const auto& s : r.steps) {
    nlohmann::ordered_json o;
    o["driveDbfsPep"] = Round(s.driveDbfsPep, 3);
    o["lowerToneDbfs"] = Round(s.lowerDbfs, 4);
    o["upperToneDbfs"] = Round(s.upperDbfs, 4);
    o["outputDbfsPep"] = Round(s.outputDbfsPep, 4);
    o["gainDb"] = Round(s.gainDb, 4);
    o["gainChangeDb"] = Round(s.gainChangeDb, 4);
    o["phaseChangeDeg"] = Round(s.phaseChangeDeg, 4);
    o["floorDbc"] = Round(s.floorDbc, 2);
    for (const auto& q : s.products) {
      nlohmann::ordered_json p;
      p["dbc"] = Round(q.WorstDbc(), 3);
      p["dbPep"] = Round(q.WorstDbPep(), 3);
      p["lowerDbc"] = Round(q.lowerDbc, 3);
      p["upperDbc"] = Round(q.upperDbc, 3);
      // Judged on the unrounded figure, by the same test as the table's bound.
      p["belowFloor"] = NearFloor(q.WorstDbc(), s);
      o["imd" + std::to_string(q.order)] = p;
    }
    steps.push_back(o);
  }
  j["steps"] = steps;
  if (r.compression) {
    j["compression"] = {{"inputDbfsPep", Round(r.compression->inputDbfsPep, 3)},
                        {"outputDbfsPep", Round(r.compression->outputDbfsPep, 3)}};
  } else {
    // The key is there in both cases, null when there is no point; the note is written only beside
    // the null.
    j["compression"] = nullptr;
    j["compressionNote"] = r.compressionNote;
  }
  if (r.intercept) {
    const auto& ip = *r.intercept;
    nlohmann::ordered_json used = nlohmann::ordered_json::array();
    // The fit's indices become drives, so a reader need not count steps.
    for (const std::size_t k : ip.steps) used.push_back(Round(r.steps[k].driveDbfsPep, 3));
    j["intercept"] = {{"inputDbfsPerTone", Round(ip.inputDbfsPerTone, 3)},
                      {"inputDbfsPep", Round(ip.inputDbfsPep, 3)},
                      {"outputDbfsPerTone", Round(ip.outputDbfsPerTone, 3)},
                      {"stepsDbfsPep", used}};
  } else {
    j["intercept"] = nullptr;
    j["interceptNote"] = r.interceptNote;
  }
  // The library writes a figure that is NaN or infinite as null.
  return j.dump() + "\n";
}

// The figures go out without the floor test. The heading names three orders, so each step's
// products must be IMD3, IMD5 and IMD7 in that order for the columns to fit.
std::string CurveCsv(const measure::LinearityResult& r) {
  std::string s =
      "drive_dbfs_pep,lower_dbfs,upper_dbfs,output_dbfs_pep,gain_db,gain_change_db,"
      "phase_change_deg,imd3_dbc,imd3_dbpep,imd5_dbc,imd5_dbpep,imd7_dbc,imd7_dbpep,floor_dbc\n";
  for (const auto& step : r.steps) {
    s += Format("%.3f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f", step.driveDbfsPep, step.lowerDbfs,
                step.upperDbfs, step.outputDbfsPep, step.gainDb, step.gainChangeDb,
                step.phaseChangeDeg);
    for (const auto& q : step.products) s += Format(",%.3f,%.3f", q.WorstDbc(), q.WorstDbPep());
    s += Format(",%.2f\n", step.floorDbc);
  }
  return s;
}

}  // namespace iqtone::linearity
