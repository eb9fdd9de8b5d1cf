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
#include <initializer_list>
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
constexpr int kVersion = 2;

// A natural cubic spline through (x, y), x rising.
class Spline {
 public:
  // x must rise strictly, as the interval widths are divisors. With one or two points the second
  // derivatives in m_ stay 0, which makes a straight line.
  Spline(std::vector<double> x, std::vector<double> y) : x_(std::move(x)), y_(std::move(y)) {
    const std::size_t n = x_.size();
    m_.assign(n, 0.0);
    if (n < 3) return;
    // Second derivatives from the tridiagonal system (Thomas algorithm), zero at both ends.
    std::vector<double> c(n, 0.0), d(n, 0.0);
    // Row i reads a m[i-1] + b m[i] + cc m[i+1] = r. For x = 0, 1, 2 and y = 0, 1, 0: a = 1/6, b =
    // 2/3, r = -2, so m_[1] = -3.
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

  // Needs at least one point; outside the points the end value is held, not extrapolated. For x =
  // 0, 1, 2 and y = 0, 1, 0, At(0.5) is 0.5 from the line plus 0.1875 from the curvature, 0.6875.
  double At(double x) const {
    if (x_.size() == 1) return y_[0];
    x = std::clamp(x, x_.front(), x_.back());
    // At the last x, upper_bound gives the end; the min brings the index back to the last interval
    // (three points: 2 becomes 1).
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
  return ConstantPartCorrection(p.gainDb, p.phaseDeg, p.skewUs, f);
}

class ProfileCorrection : public dsp::RightChannelCorrection {
 public:
  explicit ProfileCorrection(const CalibrationProfile& p) : profile_(p) {
    for (int side : {-1, 1}) {
      std::vector<double> u, mag, ph, fixedRe, fixedIm;
      for (std::size_t j = 0; j < p.points.size(); ++j) {
        const std::size_t i = side > 0 ? j : p.points.size() - 1 - j;  // outward from 0 Hz
        const LoopPoint& q = p.points[i];
        if ((q.freqHz > 0) != (side > 0)) continue;
        const std::complex<double> e =
            (q.correction - q.fixedCorrection) / ModelCorrection(p, q.freqHz);
        fixedRe.push_back(q.fixedCorrection.real());
        fixedIm.push_back(q.fixedCorrection.imag());
        double a = std::arg(e);
        if (!ph.empty()) a = ph.back() + std::remainder(a - ph.back(), 2 * kPi);
        u.push_back(std::log(std::fabs(q.freqHz)));
        mag.push_back(std::log(std::abs(e)));
        ph.push_back(a);
      }
      Side& s = side > 0 ? pos_ : neg_;
      s.mag = std::make_unique<Spline>(u, mag);
      s.phase = std::make_unique<Spline>(u, ph);
      s.fixedRe = std::make_unique<Spline>(u, fixedRe);
      s.fixedIm = std::make_unique<Spline>(u, fixedIm);
    }
  }

  std::complex<double> At(double f) const override {
    const Side& s = f < 0 ? neg_ : pos_;
    const double u = std::log(std::max(std::fabs(f), 1e-3));
    return ModelCorrection(profile_, f) * std::polar(std::exp(s.mag->At(u)), s.phase->At(u)) +
           std::complex<double>(s.fixedRe->At(u), s.fixedIm->At(u));
  }

 private:
  struct Side {
    std::unique_ptr<Spline> mag, phase, fixedRe, fixedIm;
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
    // The ends are left out, ReadPoint having limited them already: 100 to 260 Hz is looked at
    // from 110 to 250 in steps of 10.
    for (int k = 1; k < kSteps; ++k) {
      const double mag = std::abs(correction.At(f0 + (f1 - f0) * k / kSteps));
      // Written as a negated range so that NaN, which fails both comparisons, is refused too.
      if (!(mag >= kMin && mag <= kMax)) {
        return "The profile's correction between " + std::to_string(f0) + " and " +
               std::to_string(f1) + " Hz is out of range (its points make no smooth response)";
      }
    }
  }
  return "";
}

// The one definition of a valid profile's numbers, for the reader and every writer alike.
struct Range {
  const char* key;
  double lo, hi;
};
constexpr Range kFitGain{"gain_db", -40, 40}, kFitPhase{"phase_deg", -180, 180};
constexpr Range kLatency{"latency_s", -1e6, 1e6}, kClock{"clock_ppm", -1e6, 1e6};
constexpr Range kNoise{"noise_dbfs_hz", -400, 100}, kMinSnr{"min_snr_db", -400, 400};
constexpr Range kLag{"right_lag_frames", -64, 64};
constexpr Range kPointGain{"gain_db", -40, 40}, kPointPhase{"phase_deg", -180, 180};
constexpr Range kCorrectionRe{"correction_re", -4, 4}, kCorrectionIm{"correction_im", -4, 4};
constexpr Range kImage{"image_dbc", -400, 100}, kSnr{"snr_db", -400, 400};
constexpr Range kFixedRe{"fixed_re", -4, 4}, kFixedIm{"fixed_im", -4, 4};
constexpr Range kUncertainty{"uncertainty", 0, 1e3}, kApplied{"applied_uncertainty", 0, 1e3};
// A skew of up to 64 whole frames and one more at the rate, or 1 ms, whichever is more.
Range SkewRange(std::int32_t rate) {
  const double most = std::max(1000.0, 65e6 / std::max(rate, 1));
  return {"skew_us", -most, most};
}

std::string OutOfRange(const char* key) {
  return std::string("The profile's \"") + key + "\" is out of range";
}

// Field readers: each sets error (naming the field) and returns false when the value is absent
// or of the wrong type; ranges are checked once the whole profile is read (CheckProfile).
struct Checker {
  std::string error;
  bool Number(const json& o, const char* key, double& out) {
    if (!error.empty()) return false;
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number()) {
      error = std::string("The profile has no number \"") + key + "\"";
      return false;
    }
    out = it->get<double>();
    return true;
  }
  // An optional number: absent, it keeps the default (version 1 files have none of them).
  bool Optional(const json& o, const char* key, double& out) {
    if (!error.empty()) return false;
    if (o.find(key) == o.end()) return true;
    return Number(o, key, out);
  }
  bool Flag(const json& o, const char* key, bool& out) {
    if (!error.empty()) return false;
    const auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_boolean()) {
      error = std::string("The profile's \"") + key + "\" is not true or false";
      return false;
    }
    out = it->get<bool>();
    return true;
  }
  bool Text(const json& o, const char* key, std::string& out) {
    if (!error.empty()) return false;
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) {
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

bool ReadPoint(Checker& c, const json& o, LoopPoint& p) {
  if (!o.is_object()) {
    c.error = "The profile's points are not all objects";
    return false;
  }
  double re = 0, im = 0;
  c.Number(o, "freq_hz", p.freqHz);
  c.Number(o, kPointGain.key, p.gainDb);
  c.Number(o, kPointPhase.key, p.phaseDeg);
  c.Number(o, kCorrectionRe.key, re);
  c.Number(o, kCorrectionIm.key, im);
  c.Number(o, kImage.key, p.imageDbc);
  c.Number(o, kSnr.key, p.snrDb);
  double fixedRe = 0, fixedIm = 0;
  c.Optional(o, kFixedRe.key, fixedRe);
  c.Optional(o, kFixedIm.key, fixedIm);
  c.Optional(o, kUncertainty.key, p.uncertainty);
  c.Optional(o, kApplied.key, p.appliedUncertainty);
  c.Flag(o, "used", p.used);
  if (!c.error.empty()) return false;
  p.correction = {re, im};
  p.fixedCorrection = {fixedRe, fixedIm};
  p.measuredCorrection = p.correction;
  return true;
}

// Every number of v against its range (and finite); empty when all are.
std::string CheckNumbers(std::initializer_list<std::pair<Range, double>> v) {
  for (const auto& [r, x] : v)
    if (!std::isfinite(x) || x < r.lo || x > r.hi) return OutOfRange(r.key);
  return {};
}

std::string CheckPoint(const LoopPoint& q, std::int32_t rate) {
  const Range freq{"freq_hz", -rate / 2.0, rate / 2.0};
  if (std::string e = CheckNumbers({{freq, q.freqHz},
                                    {kPointGain, q.gainDb},
                                    {kPointPhase, q.phaseDeg},
                                    {kCorrectionRe, q.correction.real()},
                                    {kCorrectionIm, q.correction.imag()},
                                    {kImage, q.imageDbc},
                                    {kSnr, q.snrDb},
                                    {kFixedRe, q.fixedCorrection.real()},
                                    {kFixedIm, q.fixedCorrection.imag()},
                                    {kUncertainty, q.uncertainty},
                                    {kApplied, q.appliedUncertainty}});
      !e.empty())
    return e;
  // More than 12 dB of correction is no card's imbalance: a broken measurement or file.
  const double mag = std::abs(q.correction);
  if (!(mag >= 0.25 && mag <= 4.0) || q.freqHz == 0.0)
    return "The profile's correction at " + std::to_string(q.freqHz) + " Hz is out of range";
  return {};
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

std::string CheckProfile(const CalibrationProfile& p) {
  if (!(p.rate > 0 && dsp::IsPreciseRate(p.rate)))
    return "The profile's rate is not one the precise stream runs at";
  for (const std::string* text : {&p.output, &p.input, &p.created}) {
    if (text->size() > kMaxNameLength) {
      const char* key = text == &p.output ? "output" : text == &p.input ? "input" : "created";
      return std::string("The profile's \"") + key + "\" is longer than " +
             std::to_string(kMaxNameLength) + " bytes";
    }
  }
  if (std::string e = CheckNumbers({{kFitGain, p.gainDb},
                                    {kFitPhase, p.phaseDeg},
                                    {SkewRange(p.rate), p.skewUs},
                                    {kLatency, p.latencySeconds},
                                    {kClock, p.clockPpm},
                                    {kNoise, p.noiseDbfsHz},
                                    {kMinSnr, p.minSnrDb},
                                    {kLag, static_cast<double>(p.rightLagFrames)}});
      !e.empty())
    return e;
  if (p.points.size() > kMaxPoints)
    return "The profile has more than " + std::to_string(kMaxPoints) + " points";
  for (std::size_t i = 0; i < p.points.size(); ++i) {
    if (std::string e = CheckPoint(p.points[i], p.rate); !e.empty()) return e;
    if (i > 0 && !(p.points[i].freqHz > p.points[i - 1].freqHz))
      return "The profile's points are not in rising frequency";
  }
  const auto negative = std::count_if(p.points.begin(), p.points.end(),
                                      [](const LoopPoint& q) { return q.freqHz < 0; });
  if (negative < 2 || static_cast<std::size_t>(negative) + 2 > p.points.size())
    return "The profile has too few points on one side of 0 Hz";
  return CheckInterpolation(p);
}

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
  p.rightLagFrames = m.rightLagFrames;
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
                      {"snr_db", q.snrDb},
                      {"fixed_re", q.fixedCorrection.real()},
                      {"fixed_im", q.fixedCorrection.imag()},
                      {"uncertainty", q.uncertainty},
                      {"applied_uncertainty", q.appliedUncertainty},
                      {"used", q.used}});
  }
  const json doc = {
      {"format", "iqtone-calibration"},
      {"version", kVersion},
      {"rate", p.rate},
      {"output", p.output},
      {"input", p.input},
      {"created", p.created},
      {"fit", {{"gain_db", p.gainDb}, {"phase_deg", p.phaseDeg}, {"skew_us", p.skewUs}}},
      {"measurement",
       {{"latency_s", p.latencySeconds},
        {"clock_ppm", p.clockPpm},
        {"noise_dbfs_hz", p.noiseDbfsHz},
        {"min_snr_db", p.minSnrDb},
        {"right_lag_frames", p.rightLagFrames}}},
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
  if (c.Number(doc, "version", version) && version != 1 && version != kVersion) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.6g", version);
    r.error = std::string("The profile's version ") + shown +
              " is not supported (this program reads versions 1 and 2)";
    return r;
  }
  // Checked before it is made an integer: a rate of 1e300 has no int.
  if (c.Number(doc, "rate", rate) &&
      !(rate >= 1 && rate <= 1e7 && dsp::IsPreciseRate(static_cast<std::int32_t>(rate)))) {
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
    c.Number(*fit, kFitGain.key, p.gainDb);
    c.Number(*fit, kFitPhase.key, p.phaseDeg);
    c.Number(*fit, "skew_us", p.skewUs);
  }
  if (c.Object(doc, "measurement", measured)) {
    c.Number(*measured, kLatency.key, p.latencySeconds);
    c.Number(*measured, kClock.key, p.clockPpm);
    c.Number(*measured, kNoise.key, p.noiseDbfsHz);
    c.Number(*measured, kMinSnr.key, p.minSnrDb);
    double lag = 0;
    if (c.Optional(*measured, kLag.key, lag)) {
      if (!(std::fabs(lag) <= kLag.hi) || lag != std::trunc(lag))
        c.error = OutOfRange(kLag.key);
      else
        p.rightLagFrames = static_cast<int>(lag);
    }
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
      if (!ReadPoint(c, o, q)) break;
      p.points.push_back(q);
    }
  }
  if (c.error.empty()) c.error = CheckProfile(p);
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

std::vector<double> PredictedAfterDbc(const CalibrationProfile& p) {
  std::vector<double> out;
  for (std::size_t i = 0; i < p.points.size(); ++i) {
    const LoopPoint& q = p.points[i];
    double interpolation = 0;
    const bool inner = i > 0 && i + 1 < p.points.size() &&
                       (p.points[i - 1].freqHz > 0) == (q.freqHz > 0) &&
                       (p.points[i + 1].freqHz > 0) == (q.freqHz > 0);
    if (inner) {
      CalibrationProfile without = p;
      without.points.erase(without.points.begin() + static_cast<std::ptrdiff_t>(i));
      const std::complex<double> k = ProfileCorrection(without).At(q.freqHz);
      interpolation = std::abs(k - q.correction) / std::abs(q.correction) / 3.0;
    }
    const double u = std::hypot(q.appliedUncertainty, interpolation);
    out.push_back(20.0 * std::log10(std::max(u, 1e-15) / 2.0));
  }
  return out;
}

// p needs rising points on both sides of 0 Hz, as a profile from ParseProfile has; the result
// keeps its own copy of p.
std::shared_ptr<const dsp::RightChannelCorrection> CorrectionFrom(const CalibrationProfile& p) {
  return std::make_shared<ProfileCorrection>(p);
}

}  // namespace iqtone::measure
