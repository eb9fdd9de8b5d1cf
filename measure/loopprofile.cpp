#include "measure/loopprofile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>

namespace iqtone::measure {

namespace {

using nlohmann::json;
constexpr double kPi = std::numbers::pi;
// The largest valid profile (kMaxPoints points) is about 300 KB; four times that is room for
// any spacing, and keeps a file of brackets from costing the reader more than a moment.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// A valid profile nests three deep (the document, its list of points, a point).
constexpr int kMaxNesting = 8;
constexpr std::size_t kMaxPoints = 1024;
constexpr std::size_t kMaxNameLength = 1024;

// A natural cubic spline through (x, y), x rising.
class Spline {
 public:
  Spline(std::vector<double> x, std::vector<double> y) : x_(std::move(x)), y_(std::move(y)) {
    const std::size_t n = x_.size();
    m_.assign(n, 0.0);
    if (n < 3) return;
    // Second derivatives from the tridiagonal system (Thomas algorithm), zero at both ends.
    std::vector<double> c(n, 0.0), d(n, 0.0);
    for (std::size_t i = 1; i + 1 < n; ++i) {
      const double h0 = x_[i] - x_[i - 1], h1 = x_[i + 1] - x_[i];
      const double a = h0 / 6, b = (h0 + h1) / 3, cc = h1 / 6;
      const double r = (y_[i + 1] - y_[i]) / h1 - (y_[i] - y_[i - 1]) / h0;
      const double den = b - a * c[i - 1];
      c[i] = cc / den;
      d[i] = (r - a * d[i - 1]) / den;
    }
    for (std::size_t i = n - 2; i >= 1; --i) m_[i] = d[i] - c[i] * m_[i + 1];
  }

  double At(double x) const {
    if (x_.size() == 1) return y_[0];
    x = std::clamp(x, x_.front(), x_.back());
    const std::size_t i = std::min<std::size_t>(
        x_.size() - 2,
        static_cast<std::size_t>(std::upper_bound(x_.begin(), x_.end(), x) - x_.begin()) - 1);
    const double h = x_[i + 1] - x_[i];
    const double a = (x_[i + 1] - x) / h, b = (x - x_[i]) / h;
    return a * y_[i] + b * y_[i + 1] +
           ((a * a * a - a) * m_[i] + (b * b * b - b) * m_[i + 1]) * h * h / 6;
  }

 private:
  std::vector<double> x_, y_, m_;
};

// The fitted gain, phase and skew as a correction: what remains of the table once it is taken
// out is smooth in log frequency.
std::complex<double> ModelCorrection(const CalibrationProfile& p, double f) {
  const double psi = p.phaseDeg * kPi / 180.0 + 2 * kPi * f * p.skewUs * 1e-6;
  return std::polar(std::pow(10.0, -p.gainDb / 20.0), -psi);
}

class ProfileCorrection : public dsp::RightChannelCorrection {
 public:
  explicit ProfileCorrection(const CalibrationProfile& p) : profile_(p) {
    for (int side : {-1, 1}) {
      std::vector<double> u, mag, ph;
      for (std::size_t j = 0; j < p.points.size(); ++j) {
        const std::size_t i = side > 0 ? j : p.points.size() - 1 - j;  // outward from 0 Hz
        const LoopPoint& q = p.points[i];
        if ((q.freqHz > 0) != (side > 0)) continue;
        const std::complex<double> e = q.correction / ModelCorrection(p, q.freqHz);
        double a = std::arg(e);
        if (!ph.empty()) a = ph.back() + std::remainder(a - ph.back(), 2 * kPi);
        u.push_back(std::log(std::fabs(q.freqHz)));
        mag.push_back(std::log(std::abs(e)));
        ph.push_back(a);
      }
      Side& s = side > 0 ? pos_ : neg_;
      s.mag = std::make_unique<Spline>(u, mag);
      s.phase = std::make_unique<Spline>(u, ph);
    }
  }

  std::complex<double> At(double f) const override {
    const Side& s = f < 0 ? neg_ : pos_;
    const double u = std::log(std::max(std::fabs(f), 1e-3));
    return ModelCorrection(profile_, f) * std::polar(std::exp(s.mag->At(u)), s.phase->At(u));
  }

 private:
  struct Side {
    std::unique_ptr<Spline> mag, phase;
  };
  CalibrationProfile profile_;
  Side neg_, pos_;
};

// The table interpolated must stay a correction as well: points too close to tell apart in log
// frequency, or values that jump between close points, swing the spline far out (to infinity)
// between them. Looked at in steps across every interval on each side of 0 Hz; empty when fine.
std::string CheckInterpolation(const CalibrationProfile& p) {
  constexpr int kSteps = 16;
  // Twice the points' own limit either way: room for a smooth spline's overshoot.
  constexpr double kMin = 0.125, kMax = 8.0;
  const ProfileCorrection correction(p);
  for (std::size_t i = 0; i + 1 < p.points.size(); ++i) {
    const double f0 = p.points[i].freqHz, f1 = p.points[i + 1].freqHz;
    if (f0 < 0 && f1 > 0) continue;  // the sides are interpolated apart
    for (int k = 1; k < kSteps; ++k) {
      const double mag = std::abs(correction.At(f0 + (f1 - f0) * k / kSteps));
      if (!(mag >= kMin && mag <= kMax)) {
        return "The profile's correction between " + std::to_string(f0) + " and " +
               std::to_string(f1) + " Hz is out of range (its points make no smooth response)";
      }
    }
  }
  return "";
}

// Field readers: each sets error (naming the field) and returns false when the value is absent,
// of the wrong type, not finite or out of its range.
struct Checker {
  std::string error;
  bool Number(const json& o, const char* key, double lo, double hi, double& out) {
    if (!error.empty()) return false;
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number()) {
      error = std::string("The profile has no number \"") + key + "\"";
      return false;
    }
    out = it->get<double>();
    if (!std::isfinite(out) || out < lo || out > hi) {
      error = std::string("The profile's \"") + key + "\" is out of range";
      return false;
    }
    return true;
  }
  bool Text(const json& o, const char* key, std::string& out) {
    if (!error.empty()) return false;
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string() ||
        it->get_ref<const std::string&>().size() > kMaxNameLength) {
      error = std::string("The profile has no text \"") + key + "\"";
      return false;
    }
    out = it->get<std::string>();
    return true;
  }
  bool Object(const json& o, const char* key, const json*& out) {
    if (!error.empty()) return false;
    const auto it = o.find(key);
    if (it == o.end() || !it->is_object()) {
      error = std::string("The profile has no \"") + key + "\" section";
      return false;
    }
    out = &*it;
    return true;
  }
};

bool ReadPoint(Checker& c, const json& o, std::int32_t rate, LoopPoint& p) {
  if (!o.is_object()) {
    c.error = "The profile's points are not all objects";
    return false;
  }
  const double nyquist = rate / 2.0;
  double re = 0, im = 0;
  c.Number(o, "freq_hz", -nyquist, nyquist, p.freqHz);
  c.Number(o, "gain_db", -40.0, 40.0, p.gainDb);
  c.Number(o, "phase_deg", -180.0, 180.0, p.phaseDeg);
  c.Number(o, "correction_re", -4.0, 4.0, re);
  c.Number(o, "correction_im", -4.0, 4.0, im);
  c.Number(o, "image_dbc", -400.0, 100.0, p.imageDbc);
  c.Number(o, "snr_db", -400.0, 400.0, p.snrDb);
  if (!c.error.empty()) return false;
  p.correction = {re, im};
  // More than 12 dB of correction is no card's imbalance: a broken measurement or file.
  const double mag = std::abs(p.correction);
  if (!(mag >= 0.25 && mag <= 4.0) || p.freqHz == 0.0) {
    c.error = "The profile's correction at " + std::to_string(p.freqHz) + " Hz is out of range";
    return false;
  }
  return true;
}

// How deep the arrays and objects of a JSON text nest, brackets inside strings not counted:
// measured before parsing, which would build every level.
int JsonNesting(const std::string& text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (inString) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        inString = false;
      }
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '[' || ch == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

CalibrationProfile ProfileFrom(const LoopMeasurement& m, std::int32_t rate, std::string output,
                               std::string input, std::string created) {
  CalibrationProfile p;
  p.rate = rate;
  p.output = std::move(output);
  p.input = std::move(input);
  p.created = std::move(created);
  p.gainDb = m.gainDb;
  p.phaseDeg = m.phaseDeg;
  p.skewUs = m.skewUs;
  p.latencySeconds = m.latencySeconds;
  p.clockPpm = m.clockPpm;
  p.noiseDbfsHz = m.noiseDbfsHz;
  p.minSnrDb = m.minSnrDb;
  p.points = m.points;
  return p;
}

std::string ProfileToJson(const CalibrationProfile& p) {
  json points = json::array();
  for (const LoopPoint& q : p.points) {
    points.push_back({{"freq_hz", q.freqHz},
                      {"gain_db", q.gainDb},
                      {"phase_deg", q.phaseDeg},
                      {"correction_re", q.correction.real()},
                      {"correction_im", q.correction.imag()},
                      {"image_dbc", q.imageDbc},
                      {"snr_db", q.snrDb}});
  }
  const json doc = {
      {"format", "iqtone-calibration"},
      {"version", 1},
      {"rate", p.rate},
      {"output", p.output},
      {"input", p.input},
      {"created", p.created},
      {"fit", {{"gain_db", p.gainDb}, {"phase_deg", p.phaseDeg}, {"skew_us", p.skewUs}}},
      {"measurement",
       {{"latency_s", p.latencySeconds},
        {"clock_ppm", p.clockPpm},
        {"noise_dbfs_hz", p.noiseDbfsHz},
        {"min_snr_db", p.minSnrDb}}},
      {"points", points}};
  // A file or device name may hold bytes that are no UTF-8 (a Latin-1 file name): they become
  // U+FFFD, since every reader of JSON refuses them.
  return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

ProfileReading ParseProfile(const std::string& text, std::int32_t expectedRate) {
  ProfileReading r;
  if (text.size() > kMaxFileBytes) {
    r.error = "The profile is larger than any profile (" + std::to_string(kMaxFileBytes >> 10) +
              " KiB at most)";
    return r;
  }
  if (JsonNesting(text) > kMaxNesting) {
    r.error = "The profile nests deeper than any profile (" + std::to_string(kMaxNesting) +
              " levels at most)";
    return r;
  }
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    r.error = "The profile is not a JSON object (malformed or truncated)";
    return r;
  }
  const auto format = doc.find("format");
  if (format == doc.end() || *format != "iqtone-calibration") {
    r.error = "The file is not an iqtone calibration profile";
    return r;
  }
  Checker c;
  CalibrationProfile p;
  double version = 0, rate = 0;
  if (c.Number(doc, "version", 0, 1e9, version) && version != 1) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.15g", version);
    r.error = std::string("The profile's version ") + shown +
              " is not supported (this program reads version 1)";
    return r;
  }
  if (c.Number(doc, "rate", 0, 1e9, rate) && !dsp::IsPreciseRate(static_cast<std::int32_t>(rate))) {
    r.error = "The profile's rate is not one the precise stream runs at";
    return r;
  }
  // Only a rate within its range may become an integer.
  p.rate = c.error.empty() ? static_cast<std::int32_t>(rate) : 0;
  c.Text(doc, "output", p.output);
  c.Text(doc, "input", p.input);
  c.Text(doc, "created", p.created);
  const json* fit = nullptr;
  const json* measured = nullptr;
  if (c.Object(doc, "fit", fit)) {
    c.Number(*fit, "gain_db", -40, 40, p.gainDb);
    c.Number(*fit, "phase_deg", -180, 180, p.phaseDeg);
    c.Number(*fit, "skew_us", -1000, 1000, p.skewUs);
  }
  if (c.Object(doc, "measurement", measured)) {
    c.Number(*measured, "latency_s", -1e6, 1e6, p.latencySeconds);
    c.Number(*measured, "clock_ppm", -1e6, 1e6, p.clockPpm);
    c.Number(*measured, "noise_dbfs_hz", -400, 100, p.noiseDbfsHz);
    c.Number(*measured, "min_snr_db", -400, 400, p.minSnrDb);
  }
  const auto points = doc.find("points");
  if (c.error.empty() && (points == doc.end() || !points->is_array())) {
    c.error = "The profile has no list of points";
  } else if (c.error.empty() && points->size() > kMaxPoints) {
    c.error = "The profile has " + std::to_string(points->size()) + " points (at most " +
              std::to_string(kMaxPoints) + ")";
  }
  if (c.error.empty()) {
    for (const json& o : *points) {
      LoopPoint q;
      if (!ReadPoint(c, o, p.rate, q)) break;
      if (!p.points.empty() && !(q.freqHz > p.points.back().freqHz)) {
        c.error = "The profile's points are not in rising frequency";
        break;
      }
      p.points.push_back(q);
    }
  }
  if (c.error.empty()) {
    const auto negative = std::count_if(p.points.begin(), p.points.end(),
                                        [](const LoopPoint& q) { return q.freqHz < 0; });
    if (negative < 2 || static_cast<std::size_t>(negative) + 2 > p.points.size())
      c.error = "The profile has too few points on one side of 0 Hz";
  }
  if (c.error.empty()) c.error = CheckInterpolation(p);
  if (!c.error.empty()) {
    r.error = c.error;
    return r;
  }
  if (expectedRate != 0 && p.rate != expectedRate) {
    r.error = "The profile is for " + std::to_string(p.rate) + " Hz, the stream runs at " +
              std::to_string(expectedRate) + " Hz";
    return r;
  }
  r.profile = std::move(p);
  return r;
}

namespace {

// The system's reason, as the rest of the sentence: "no such file or directory".
std::string ErrnoWords(int error) {
  std::string why = std::strerror(error);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

}  // namespace

ProfileReading ReadProfile(const std::string& path, std::int32_t expectedRate) {
  const auto unreadable = [&path](const std::string& why) {
    return ProfileReading{std::nullopt, "Cannot read the profile " + path + ": " + why};
  };
  // Opened without waiting and checked once open: a FIFO or a device put in the file's place
  // would otherwise keep the reader (and a window with it) waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return unreadable(ErrnoWords(errno));
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unreadable(S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file");
  }
  text.resize(kMaxFileBytes + 1);
  std::size_t got = 0;
  int readError = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readError = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  ::close(fd);
  if (readError != 0) return unreadable(ErrnoWords(readError));
  if (text.size() > kMaxFileBytes) return {std::nullopt, "The profile " + path + " is too large"};
  return ParseProfile(text, expectedRate);
}

std::shared_ptr<const dsp::RightChannelCorrection> CorrectionFrom(const CalibrationProfile& p) {
  return std::make_shared<ProfileCorrection>(p);
}

}  // namespace iqtone::measure
