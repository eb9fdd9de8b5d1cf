/*
 * Turns a correction filter into text, as a CSV table and as a JSON object, and derives the JSON
 * file's name from the CSV's. No file is opened here: the functions return strings. Both writers
 * loop over h1 and read h2 at the same index, so h2 must be at least as long.
 */
#include "correct/taps.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace iqtone::correct {

namespace {

std::string Number(double v) {
  // 17 significant digits bring a finite double back exactly; the longest, such as
  // -1.7976931348623157e+308, takes 24 characters and fits.
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

}  // namespace

std::string JsonPathBeside(const std::string& csvPath) {
  const std::string ext = ".csv";
  // The name must be longer than the ending, so .csv alone becomes .csv.json.
  if (csvPath.size() > ext.size() &&
      csvPath.compare(csvPath.size() - ext.size(), ext.size(), ext) == 0)
    return csvPath.substr(0, csvPath.size() - ext.size()) + ".json";
  return csvPath + ".json";
}

std::string TapsCsv(const measure::CorrectionFilter& f) {
  std::string out = "tap,h1_re,h1_im,h2_re,h2_im\n";
  for (std::size_t j = 0; j < f.h1.size(); ++j) {
    out += std::to_string(j) + "," + Number(f.h1[j].real()) + "," + Number(f.h1[j].imag()) + "," +
           Number(f.h2[j].real()) + "," + Number(f.h2[j].imag()) + "\n";
  }
  return out;
}

std::string TapsJson(const measure::CorrectionFilter& f, const std::string& profilePath) {
  using nlohmann::json;
  // Made arrays from the start, so that a filter without taps gives [] and not null.
  json h1 = json::array(), h2 = json::array();
  for (std::size_t j = 0; j < f.h1.size(); ++j) {
    h1.push_back({f.h1[j].real(), f.h1[j].imag()});
    h2.push_back({f.h2[j].real(), f.h2[j].imag()});
  }
  const json doc = {
      {"format", "iqtone-correction-taps"},
      {"version", 1},
      {"rate", f.rate},
      {"direction", measure::CorrectionDirectionName(f.direction)},
      {"profile", profilePath},
      {"taps", f.h1.size()},
      {"delay_frames", f.delayFrames},
      {"band_hz", {f.bandLowHz, f.bandHighHz}},
      {"fit_image_dbc", f.fitImageDbc},
      {"layout",
       "x = right + j*left (left = sines, right = cosines); y = h1 (*) x + h2 (*) conj(x), "
       "(*) convolution, tap 0 on the newest sample; left out = imag(y), right out = real(y); "
       "y lags x by delay_frames"},
      {"h1", h1},
      {"h2", h2}};
  return doc.dump() + "\n";
}

}  // namespace iqtone::correct
