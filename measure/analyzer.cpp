#include "measure/analyzer.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <numbers>
#include <stdexcept>

#include "measure/spectrum.h"
#include "measure/window.h"

namespace iqtone::measure {

namespace {

using Complex = std::complex<double>;
constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2 * std::numbers::pi;

// Detection: FFT bins of about 1.5 Hz at every rate, averaged over this many stretches.
constexpr std::size_t kDetectionSegments = 8;
// A peak this far above the mean noise in its bin is a component, not noise.
constexpr double kPeakOverNoiseDb = 15.0;
// A peak on the image of a stronger tone, or on one of its products, is a tone of its own only
// when it is this close to it in level: "+f and -f" at one level is a test of its own, while a
// skew of one sample at 48 kHz already lifts the image of a 9 kHz tone to -8 dBc.
constexpr double kOwnToneWithinDb = 3.0;
// Peaks of the averaged spectrum looked at, strongest first.
constexpr std::size_t kMaxPeaks = 64;
// The demodulation runs over the block in stretches of this many frames.
constexpr std::size_t kChunk = 1024;

double Db(double power) { return 10.0 * std::log10(std::max(power, 1e-40)); }
double DbAmplitude(double amplitude) { return Db(amplitude * amplitude); }

// Radians per sample into [-pi, pi).
double Wrap(double omega) {
  double w = std::fmod(omega + kPi, kTwoPi);
  if (w < 0) w += kTwoPi;
  return w - kPi;
}

double WrapDeg(double deg) {
  double d = std::fmod(deg + 180.0, 360.0);
  if (d <= 0) d += 360.0;
  return d - 180.0;
}

std::size_t PowerOfTwoAtMost(std::size_t n) {
  std::size_t p = 1;
  while (p * 2 <= n) p *= 2;
  return p;
}

std::size_t PowerOfTwoAtLeast(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p *= 2;
  return p;
}

struct Peak {
  double omega;  // radians per sample, refined within its bin
  double power;  // |c|^2
};

// A frequency to demodulate at over the whole block.
struct Probe {
  double omega = 0;
  bool slope = false;  // also the u-weighted sum, to locate the component
  Complex y;
  Complex yu;
  std::vector<double> tableRe;
  std::vector<double> tableIm;
};

}  // namespace

struct Analyzer::Work {
  std::map<std::size_t, std::unique_ptr<DetectionSpectrum>> spectra;
  std::map<std::size_t, std::unique_ptr<WindowTable>> tables;
  std::vector<double> ramp = std::vector<double>(kChunk);
  std::vector<double> wr = std::vector<double>(kChunk);
  std::vector<double> wi = std::vector<double>(kChunk);
  std::vector<double> unitRe = std::vector<double>(kChunk);
  std::vector<double> unitIm = std::vector<double>(kChunk);
  std::vector<Probe> probes;

  DetectionSpectrum& Spectrum(std::size_t n) {
    auto& s = spectra[n];
    if (!s) s = std::make_unique<DetectionSpectrum>(n);
    return *s;
  }

  // A live display keeps to a few block lengths; anything else starts the collection afresh.
  const WindowTable& Table(std::size_t n) {
    if (tables.size() > 8 && tables.count(n) == 0) tables.clear();
    auto& t = tables[n];
    if (!t) t = std::make_unique<WindowTable>(n);
    return *t;
  }

  std::size_t AddProbe(double omega, bool slope) {
    Probe p;
    p.omega = Wrap(omega);
    p.slope = slope;
    probes.push_back(std::move(p));
    return probes.size() - 1;
  }

  void Demodulate(const std::complex<float>* iq, std::size_t n);
};

// One pass over the block: the window applied on the fly (a cosine series from one rotating
// phasor) and every probe's sums taken chunk by chunk against a table of its phasor, anchored
// afresh at each chunk so that rounding never accumulates over millions of frames.
void Analyzer::Work::Demodulate(const std::complex<float>* iq, std::size_t n) {
  const long double beta = 2 * std::numbers::pi_v<long double> / static_cast<long double>(n);
  for (std::size_t m = 0; m < kChunk; ++m) {
    ramp[m] = static_cast<double>(m);
    unitRe[m] = static_cast<double>(std::cos(beta * static_cast<long double>(m)));
    unitIm[m] = static_cast<double>(std::sin(beta * static_cast<long double>(m)));
  }
  for (Probe& p : probes) {
    p.tableRe.resize(kChunk);
    p.tableIm.resize(kChunk);
    for (std::size_t m = 0; m < kChunk; ++m) {
      p.tableRe[m] = std::cos(p.omega * static_cast<double>(m));
      p.tableIm[m] = -std::sin(p.omega * static_cast<double>(m));
    }
    p.y = 0;
    p.yu = 0;
  }
  const long double centre = (static_cast<long double>(n) - 1) / 2;
  const auto& a = kWindowTerms;
  for (std::size_t start = 0; start < n; start += kChunk) {
    const std::size_t len = std::min(kChunk, n - start);
    const long double u0 = static_cast<long double>(start) - centre;
    const double ar = static_cast<double>(std::cos(beta * u0));
    const double ai = static_cast<double>(std::sin(beta * u0));
    const std::complex<float>* z = iq + start;
    double* wr_ = wr.data();
    double* wi_ = wi.data();
    const double* er = unitRe.data();
    const double* ei = unitIm.data();
#pragma omp simd
    for (std::size_t m = 0; m < len; ++m) {
      const double c1 = ar * er[m] - ai * ei[m];
      const double c2 = 2 * c1 * c1 - 1;
      const double c3 = 2 * c1 * c2 - c1;
      const double c4 = 2 * c1 * c3 - c2;
      const double c5 = 2 * c1 * c4 - c3;
      const double c6 = 2 * c1 * c5 - c4;
      const double w = a[0] + a[1] * c1 + a[2] * c2 + a[3] * c3 + a[4] * c4 + a[5] * c5 + a[6] * c6;
      wr_[m] = w * static_cast<double>(z[m].real());
      wi_[m] = w * static_cast<double>(z[m].imag());
    }
    const double* r = ramp.data();
    for (Probe& p : probes) {
      const double* tr = p.tableRe.data();
      const double* ti = p.tableIm.data();
      double s0r = 0, s0i = 0, s1r = 0, s1i = 0;
      if (p.slope) {
#pragma omp simd reduction(+ : s0r, s0i, s1r, s1i)
        for (std::size_t m = 0; m < len; ++m) {
          const double pr = wr_[m] * tr[m] - wi_[m] * ti[m];
          const double pi = wr_[m] * ti[m] + wi_[m] * tr[m];
          s0r += pr;
          s0i += pi;
          s1r += r[m] * pr;
          s1i += r[m] * pi;
        }
      } else {
#pragma omp simd reduction(+ : s0r, s0i)
        for (std::size_t m = 0; m < len; ++m) {
          s0r += wr_[m] * tr[m] - wi_[m] * ti[m];
          s0i += wr_[m] * ti[m] + wi_[m] * tr[m];
        }
      }
      // The turns done since the centre, reduced before the angle is formed.
      long double turns =
          -static_cast<long double>(p.omega) / (2 * std::numbers::pi_v<long double>)*u0;
      turns -= std::floor(turns);
      const long double angle = 2 * std::numbers::pi_v<long double> * turns;
      const Complex anchor(static_cast<double>(std::cos(angle)),
                           static_cast<double>(std::sin(angle)));
      const Complex s0 = anchor * Complex(s0r, s0i);
      p.y += s0;
      if (p.slope) {
        p.yu += static_cast<double>(u0) * s0 + anchor * Complex(s1r, s1i);
      }
    }
  }
}

Analyzer::Analyzer(const AnalyzerConfig& config)
    : config_(config), work_(std::make_unique<Work>()) {
  if (config_.rate < kMinRate || config_.rate > kMaxRate) {
    throw std::invalid_argument("rate out of range");
  }
  // The size a long block is detected with; shorter blocks make their smaller plans once, on
  // first use.
  work_->Spectrum(PowerOfTwoAtLeast(static_cast<std::size_t>(config_.rate) / 2));
}

Analyzer::~Analyzer() = default;

Report Analyzer::Analyze(const std::uint8_t* frames, std::size_t count, SampleFormat format,
                         bool swap) {
  scratch_.Clear();
  AppendFrames(frames, count, format, swap, scratch_);
  return Analyze(scratch_);
}

Report Analyzer::Analyze(const IqBlock& block) {
  const std::size_t n = block.iq.size();
  if (n < kMinFrames) throw std::invalid_argument("too few frames to measure");
  const double fs = config_.rate;
  Report report;
  report.rate = config_.rate;
  report.frames = n;
  // Digital silence has no level: minus infinity, not a made-up floor.
  report.peakDbfs =
      block.peak > 0 ? 20.0 * std::log10(block.peak) : -std::numeric_limits<double>::infinity();
  report.headroomDb = -report.peakDbfs;
  report.clippedSamples = block.clipped;

  // ---- detection on the averaged spectrum ----
  const std::size_t nf =
      std::min(PowerOfTwoAtLeast(static_cast<std::size_t>(config_.rate) / 2), PowerOfTwoAtMost(n));
  DetectionSpectrum& spectrum = work_->Spectrum(nf);
  spectrum.Compute(block.iq.data(), n, kDetectionSegments);
  const std::vector<double>& power = spectrum.Power();
  const std::vector<double>& cross = spectrum.Cross();

  // The median bin is noise; for the mean of 2K degrees of freedom it sits a little below it.
  std::vector<double> sorted(power);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(nf / 2), sorted.end());
  const double nu = 2.0 * static_cast<double>(spectrum.Segments());
  const double noiseBin = sorted[nf / 2] / std::pow(1.0 - 2.0 / (9.0 * nu), 3.0);
  const double noiseVariance = noiseBin / spectrum.NoiseGain();  // per complex sample
  report.noiseFloorDbfsPerHz = noiseVariance > 0 ? 10.0 * std::log10(noiseVariance / fs)
                                                 : -std::numeric_limits<double>::infinity();

  const double threshold = noiseBin * std::pow(10.0, kPeakOverNoiseDb / 10.0);
  const WindowTable& detectionTable = work_->Table(nf);
  const double w0 = detectionTable.ResponseAt(0);
  // Local maxima above the noise; only the strongest few can matter (a signal without noise,
  // such as a synthetic one, has a maximum in almost every other bin).
  std::vector<std::size_t> maxima;
  for (std::size_t k = 0; k < nf; ++k) {
    const double p = power[k];
    if (p <= threshold || p < power[(k + 1) % nf] || p <= power[(k + nf - 1) % nf]) continue;
    maxima.push_back(k);
  }
  const std::size_t keep = std::min<std::size_t>(maxima.size(), kMaxPeaks);
  std::partial_sort(maxima.begin(), maxima.begin() + static_cast<long>(keep), maxima.end(),
                    [&](std::size_t a, std::size_t b) { return power[a] > power[b]; });
  maxima.resize(keep);
  std::vector<Peak> peaks;
  for (const std::size_t k : maxima) {
    const double p = power[k];
    // A clean peak lies within half a bin of its highest bin; a larger answer is a skirt or a
    // crowd of components, taken at the bin as it stands.
    const double halfBin = std::numbers::pi / static_cast<double>(nf);
    const double x = std::clamp(detectionTable.OffsetForRatio(cross[k] / p), -halfBin, halfBin);
    const double wx = detectionTable.ResponseAt(x);
    const double bin = k < nf / 2 ? static_cast<double>(k) : static_cast<double>(k) - nf;
    peaks.push_back({Wrap(kTwoPi * bin / static_cast<double>(nf) + x), p * (w0 / wx) * (w0 / wx)});
  }
  std::sort(peaks.begin(), peaks.end(),
            [](const Peak& a, const Peak& b) { return a.power > b.power; });

  // Peaks closer than a main lobe of the detection window cannot be told apart there.
  const double detectionLobe = kTwoPi * (kMainLobeBins + 1) / static_cast<double>(nf);
  auto near = [](double a, double b, double width) { return std::fabs(Wrap(a - b)) < width; };

  std::vector<Peak> tones;
  for (const Peak& p : peaks) {
    if (static_cast<int>(tones.size()) >= config_.maxTones) break;
    if (!tones.empty() && Db(p.power) < Db(tones[0].power) - config_.toneRangeDb) break;
    // A component at 0 Hz (carrier leak, DC offset) is its own image: a spur, not a tone.
    if (std::fabs(p.omega) < std::numbers::pi / static_cast<double>(nf)) continue;
    bool taken = false;
    for (const Peak& t : tones) {
      const bool own = Db(p.power) >= Db(t.power) - kOwnToneWithinDb;
      if (near(p.omega, t.omega, detectionLobe) ||
          (!own && near(p.omega, -t.omega, detectionLobe))) {
        taken = true;
      }
    }
    if (!taken && tones.size() >= 2) {
      const double a = tones[0].omega;
      const double b = tones[1].omega;
      const bool own =
          Db(p.power) >= std::min(Db(tones[0].power), Db(tones[1].power)) - kOwnToneWithinDb;
      for (double f : {2 * a - b, 2 * b - a, 3 * a - 2 * b, 3 * b - 2 * a}) {
        if (!own && near(p.omega, f, detectionLobe)) taken = true;
      }
    }
    if (!taken) tones.push_back(p);
  }

  // ---- the components to measure over the whole block ----
  work_->probes.clear();
  std::vector<std::size_t> toneProbe;
  std::vector<std::size_t> imageProbe;
  for (const Peak& t : tones) toneProbe.push_back(work_->AddProbe(t.omega, true));
  for (const Peak& t : tones) imageProbe.push_back(work_->AddProbe(-t.omega, false));
  struct Product {
    int order;
    bool upper;
    int ka, kb;  // omega = ka * lower + kb * upper
    std::size_t probe;
  };
  std::vector<Product> products;
  std::size_t lower = 0, upper = 1;
  if (tones.size() >= 2) {
    if (tones[0].omega > tones[1].omega) std::swap(lower, upper);
    const double a = tones[lower].omega;
    const double b = tones[upper].omega;
    products = {
        {3, false, 2, -1, 0}, {3, true, -1, 2, 0}, {5, false, 3, -2, 0}, {5, true, -2, 3, 0}};
    for (Product& q : products) q.probe = work_->AddProbe(q.ka * a + q.kb * b, false);
  }
  // The strongest other peak: anything not already a tone, an image or a product.
  std::optional<std::size_t> spurProbe;
  for (const Peak& p : peaks) {
    bool known = false;
    for (const Probe& q : work_->probes) known = known || near(p.omega, q.omega, detectionLobe);
    if (!known) {
      spurProbe = work_->AddProbe(p.omega, true);
      break;
    }
  }

  work_->Demodulate(block.iq.data(), n);

  // ---- readings ----
  const std::vector<Probe>& probes = work_->probes;
  // The detection put every probe well within a bin of the whole block; an answer far off is
  // interference from a neighbour, and is not allowed to scale the reading up without bound.
  const WindowTable& table = work_->Table(n);
  auto offsetOf = [&](const Probe& p) {
    const Complex ratio = p.yu / p.y;
    const double limit = 2 * kTwoPi / static_cast<double>(n);
    return std::clamp(table.OffsetForRatio(ratio.imag()), -limit, limit);
  };
  auto windowAt = [&](double x) { return table.ResponseAt(x); };
  auto hz = [&](double omega) { return omega * fs / kTwoPi; };

  std::vector<double> toneOffset(tones.size());
  std::vector<double> toneOmega(tones.size());
  std::vector<Complex> plus(tones.size());
  std::vector<Complex> minus(tones.size());
  for (std::size_t i = 0; i < tones.size(); ++i) {
    const Probe& p = probes[toneProbe[i]];
    toneOffset[i] = offsetOf(p);
    toneOmega[i] = Wrap(p.omega + toneOffset[i]);
    const double w = windowAt(toneOffset[i]);
    plus[i] = p.y / w;
    minus[i] = probes[imageProbe[i]].y / w;  // the image is off by -offset, and W is even
  }

  // Noise of variance s2 per sample reads s2 times this in |c|^2 of a demodulated component:
  // sum w^2 / (sum w)^2 for the cosine-series window over the whole block.
  double squares = kWindowTerms[0] * kWindowTerms[0];
  for (std::size_t k = 1; k < kWindowTerms.size(); ++k)
    squares += kWindowTerms[k] * kWindowTerms[k] / 2;
  const double sumNoiseGain =
      squares / (kWindowTerms[0] * kWindowTerms[0] * static_cast<double>(n));

  // What sits closer than a main lobe of the whole-block window to something else measures both.
  const double lobe = kTwoPi * (kMainLobeBins + 1) / static_cast<double>(n);
  std::vector<double> occupied(toneOmega);
  for (double t : toneOmega) occupied.push_back(-t);
  std::vector<double> productOmega;
  for (const Product& q : products) {
    productOmega.push_back(Wrap(q.ka * toneOmega[lower] + q.kb * toneOmega[upper]));
    occupied.push_back(productOmega.back());
  }
  auto crowded = [&](double omega) {
    int hits = 0;
    for (double o : occupied) hits += near(omega, o, lobe) ? 1 : 0;
    return hits > 1;  // itself, and something else
  };

  double strongest = 0;
  for (std::size_t i = 0; i < tones.size(); ++i) {
    ToneReading r;
    r.freqHz = hz(toneOmega[i]);
    r.levelDbfs = DbAmplitude(std::abs(plus[i]));
    strongest = std::max(strongest, std::abs(plus[i]));
    if (!crowded(-toneOmega[i])) {
      r.imageDbc = DbAmplitude(std::abs(minus[i])) - r.levelDbfs;
      // From the tone c+ and its image c-: c+ + conj(c-) = g e^{j a} A, c+ - conj(c-) = A.
      const Complex ge = (plus[i] + std::conj(minus[i])) / (plus[i] - std::conj(minus[i]));
      r.gainDb = DbAmplitude(std::abs(ge));
      r.phaseDeg = std::arg(ge) * 180.0 / kPi;
    }
    report.tones.push_back(r);
  }

  std::optional<SpurReading> worst;
  const double strongestDb = DbAmplitude(strongest);
  auto consider = [&](double freqHz, double levelDbfs) {
    const double dbc = levelDbfs - strongestDb;
    if (DbAmplitude(std::sqrt(threshold)) > levelDbfs) return;  // below the detection noise
    if (!worst || dbc > worst->dbc) worst = SpurReading{freqHz, dbc};
  };
  for (std::size_t i = 0; i < tones.size(); ++i) {
    if (report.tones[i].imageDbc)
      consider(-report.tones[i].freqHz, report.tones[i].levelDbfs + *report.tones[i].imageDbc);
  }

  if (tones.size() >= 2) {
    const double pep = std::abs(plus[lower]) + std::abs(plus[upper]);
    report.pepDbfs = DbAmplitude(pep);
    for (std::size_t j = 0; j < products.size(); ++j) {
      const Product& q = products[j];
      ImdReading r;
      r.order = q.order;
      r.upper = q.upper;
      r.freqHz = hz(productOmega[j]);
      if (!crowded(productOmega[j])) {
        const double offset = q.ka * toneOffset[lower] + q.kb * toneOffset[upper];
        const double level = DbAmplitude(std::abs(probes[q.probe].y) / windowAt(offset));
        r.dbc = level - report.tones[q.upper ? upper : lower].levelDbfs;
        r.dbPep = level - *report.pepDbfs;
        consider(r.freqHz, level);
      }
      report.imd.push_back(r);
    }
  }

  if (spurProbe) {
    const Probe& p = probes[*spurProbe];
    const double x = offsetOf(p);
    consider(hz(Wrap(p.omega + x)), DbAmplitude(std::abs(p.y) / windowAt(x)));
  }
  if (!tones.empty()) {
    if (worst) {
      report.spur = worst;
      report.sfdrDb = -worst->dbc;
    } else {
      // Nothing stands out of the noise: the highest bin away from the tones limits the range.
      double highest = 0;
      for (std::size_t k = 0; k < nf; ++k) {
        const double bin = k < nf / 2 ? static_cast<double>(k) : static_cast<double>(k) - nf;
        const double omega = kTwoPi * bin / static_cast<double>(nf);
        bool isTone = false;
        for (double t : toneOmega) isTone = isTone || near(omega, t, detectionLobe);
        if (!isTone) highest = std::max(highest, power[k]);
      }
      report.sfdrDb = strongestDb - Db(highest);
      report.sfdrNoiseLimited = true;
    }
  }

  // ---- the imbalance ----
  struct Seen {
    double omega;
    double weight;
    double gainDb;
    double phase;  // radians
  };
  std::vector<Seen> seen;
  for (std::size_t i = 0; i < tones.size(); ++i) {
    if (!report.tones[i].gainDb) continue;
    seen.push_back({toneOmega[i], std::norm(plus[i]), *report.tones[i].gainDb,
                    *report.tones[i].phaseDeg * kPi / 180.0});
  }
  ImbalanceReading& im = report.imbalance;
  if (!seen.empty()) {
    std::sort(seen.begin(), seen.end(),
              [](const Seen& a, const Seen& b) { return a.omega < b.omega; });
    // The phase is continuous in frequency: unwrap along the tones from the lowest.
    for (std::size_t i = 1; i < seen.size(); ++i) {
      seen[i].phase = seen[i - 1].phase + std::remainder(seen[i].phase - seen[i - 1].phase, kTwoPi);
    }
    double sw = 0, sg = 0;
    for (const Seen& s : seen) {
      sw += s.weight;
      sg += s.weight * s.gainDb;
    }
    im.measured = true;
    im.tones = static_cast<int>(seen.size());
    im.gainDb = sg / sw;
    const double spanHz = hz(seen.back().omega - seen.front().omega);
    if (seen.size() == 1 || spanHz < 1.0) {
      double sp = 0;
      for (const Seen& s : seen) sp += s.weight * s.phase;
      im.phaseDeg = WrapDeg(sp / sw * 180.0 / kPi);
      im.kind = PhaseKind::kUnknown;
    } else {
      // Weighted least squares of phase = phi + 2 pi f tau over the tones (f in Hz).
      double sf = 0, sp = 0, sff = 0, sfp = 0;
      for (const Seen& s : seen) {
        const double f = hz(s.omega);
        sf += s.weight * f;
        sp += s.weight * s.phase;
        sff += s.weight * f * f;
        sfp += s.weight * f * s.phase;
      }
      const double det = sw * sff - sf * sf;
      const double slope = (sw * sfp - sf * sp) / det;  // radians per Hz
      const double phi = (sp - slope * sf) / sw;
      const double tau = slope / kTwoPi;  // seconds
      im.phaseDeg = WrapDeg(phi * 180.0 / kPi);
      im.skewUs = tau * 1e6;
      if (seen.size() >= 3) {
        double sr = 0;
        for (const Seen& s : seen) {
          const double e = s.phase - phi - slope * hz(s.omega);
          sr += s.weight * e * e;
        }
        im.residualDeg = std::sqrt(sr / sw) * 180.0 / kPi;
      }
      // Either part counts when it moves the phase at the tones by a hundredth of a degree and
      // by clearly more than the noise could: the weakest tone's phase wanders by about twice
      // the noise in its demodulated sum against the tone, and the fit spreads that over the
      // span of the tones.
      double maxHz = 0;
      double weakest = std::numeric_limits<double>::infinity();
      for (const Seen& s : seen) {
        maxHz = std::max(maxHz, std::fabs(hz(s.omega)));
        weakest = std::min(weakest, s.weight);
      }
      const double phaseNoise =
          2.0 * std::sqrt(noiseVariance * sumNoiseGain / weakest) * (1.0 + maxHz / spanHz);
      const double floorDeg = std::max(0.01, 3.0 * phaseNoise * 180.0 / kPi);
      const bool constant = std::fabs(im.phaseDeg) >= floorDeg;
      const bool skew = std::fabs(360.0 * maxHz * tau) >= floorDeg;
      im.kind = constant && skew ? PhaseKind::kBoth
                : constant       ? PhaseKind::kConstant
                : skew           ? PhaseKind::kSkew
                                 : PhaseKind::kNone;
    }
    im.correctGainDb = -im.gainDb;
    im.correctPhaseDeg = -im.phaseDeg;
    im.correctDelayUs = im.skewUs ? -*im.skewUs : 0.0;
  }
  return report;
}

}  // namespace iqtone::measure
