#include "measure/analyzer.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <numbers>
#include <stdexcept>

#include "measure/demodulator.h"
#include "measure/distortion.h"
#include "measure/floor.h"
#include "measure/imbalance.h"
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
// A peak on a harmonic of the strongest tone, this far below it, is a harmonic and not a tone.
constexpr double kHarmonicBelowDb = 20.0;
// Peaks of the averaged spectrum looked at, strongest first.
constexpr std::size_t kMaxPeaks = 64;

double Db(double power) { return 10.0 * std::log10(std::max(power, 1e-40)); }
double DbAmplitude(double amplitude) { return Db(amplitude * amplitude); }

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

bool Near(double a, double b, double width) { return std::fabs(WrapOmega(a - b)) < width; }

// The bin's frequency in radians per sample, in [-pi, pi).
double BinOmega(std::size_t k, std::size_t nf) {
  const double bin = k < nf / 2 ? static_cast<double>(k) : static_cast<double>(k) - nf;
  return kTwoPi * bin / static_cast<double>(nf);
}

struct Peak {
  double omega;  // radians per sample, refined within its bin
  double power;  // |c|^2
};

// What the averaged spectrum shows.
struct Detection {
  std::size_t nf = 0;
  const std::vector<double>* power = nullptr;
  double noiseBin = 0;       // the power of a bin of noise alone
  double noiseVariance = 0;  // per complex sample
  double threshold = 0;      // the power a peak needs to count as a component
  double meanPower = 0;      // of the signal, per complex sample
  double binNoiseGain = 0;   // noise of variance s2 reads s2 times this in a bin
  double lobe = 0;           // peaks closer than this (radians per sample) are one
  std::vector<Peak> peaks;   // strongest first
};

// Local maxima above the threshold, the strongest kMaxPeaks of them, each located within its bin.
std::vector<Peak> FindPeaks(const DetectionSpectrum& spectrum, const WindowTable& table,
                            double threshold) {
  const std::vector<double>& power = spectrum.Power();
  const std::vector<double>& cross = spectrum.Cross();
  const std::size_t nf = spectrum.Size();
  // Only the strongest few can matter (a signal without noise, such as a synthetic one, has a
  // maximum in almost every other bin).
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
  const double w0 = table.ResponseAt(0);
  std::vector<Peak> peaks;
  for (const std::size_t k : maxima) {
    const double p = power[k];
    // A clean peak lies within half a bin of its highest bin; a larger answer is a skirt or a
    // crowd of components, taken at the bin as it stands.
    const double halfBin = kPi / static_cast<double>(nf);
    const double x = std::clamp(table.OffsetForRatio(cross[k] / p), -halfBin, halfBin);
    const double wx = table.ResponseAt(x);
    peaks.push_back({WrapOmega(BinOmega(k, nf) + x), p * (w0 / wx) * (w0 / wx)});
  }
  std::sort(peaks.begin(), peaks.end(),
            [](const Peak& a, const Peak& b) { return a.power > b.power; });
  return peaks;
}

// The averaged spectrum of the block: its noise, its total power and its peaks.
Detection Detect(DetectionSpectrum& spectrum, const WindowTable& table, const FrameSource& frames) {
  Detection d;
  d.nf = spectrum.Size();
  spectrum.Compute(frames, kDetectionSegments);
  const std::vector<double>& power = spectrum.Power();
  d.power = &power;
  // The median bin is noise; for the mean of 2K degrees of freedom it sits a little below it.
  std::vector<double> sorted(power);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(d.nf / 2), sorted.end());
  const double nu = 2.0 * static_cast<double>(spectrum.Segments());
  d.noiseBin = sorted[d.nf / 2] / std::pow(1.0 - 2.0 / (9.0 * nu), 3.0);
  d.binNoiseGain = spectrum.NoiseGain();
  d.noiseVariance = d.noiseBin / d.binNoiseGain;
  double total = 0;
  for (const double p : power) total += p;
  // Every bin together reads the mean power times the noise gain of all of them (Parseval).
  d.meanPower = total / (d.binNoiseGain * static_cast<double>(d.nf));
  d.threshold = d.noiseBin * std::pow(10.0, kPeakOverNoiseDb / 10.0);
  d.lobe = kTwoPi * (kMainLobeBins + 1) / static_cast<double>(d.nf);
  d.peaks = FindPeaks(spectrum, table, d.threshold);
  return d;
}

// Tones of a multitone lie within this of the strongest; a peak on their grid this far below the
// weakest of them is one of their products.
constexpr double kLikeLevelDb = 6.0;
constexpr double kProductBelowDb = 10.0;
constexpr int kGridWraps = 3;

// Takes out of tones (strongest first) the peaks that are products of a multitone: on the grid of
// three or more tones of like level, and well below them.
void DropMultitoneProducts(std::vector<Peak>& tones, double lobe) {
  std::vector<double> like;
  double weakest = 0;
  for (const Peak& t : tones) {
    if (Db(t.power) < Db(tones[0].power) - kLikeLevelDb) break;
    like.push_back(t.omega);
    weakest = Db(t.power);
  }
  if (like.size() < 3) return;
  const std::optional<MultitoneGrid> grid = FindMultitoneGrid(like, lobe);
  if (!grid) return;
  const double origin = *std::min_element(like.begin(), like.end());
  std::erase_if(tones, [&](const Peak& p) {
    if (Db(p.power) >= weakest - kProductBelowDb) return false;
    // Products far beyond the edges come back aliased, on the grid as it runs on past half the
    // rate.
    for (int wrap = -kGridWraps; wrap <= kGridWraps; ++wrap) {
      const double steps = (p.omega + wrap * kTwoPi - origin) / grid->spacing;
      if (std::fabs(steps - std::round(steps)) * grid->spacing < lobe) return true;
    }
    return false;
  });
}

// The peaks that are tones: strong enough, not at 0 Hz, and not the image or a product of a
// stronger tone.
std::vector<Peak> PickTones(const Detection& d, const AnalyzerConfig& config) {
  std::vector<Peak> tones;
  for (const Peak& p : d.peaks) {
    if (static_cast<int>(tones.size()) >= config.maxTones) break;
    if (!tones.empty() && Db(p.power) < Db(tones[0].power) - config.toneRangeDb) break;
    // A component at 0 Hz (carrier leak, DC offset) is its own image: a spur, not a tone.
    if (std::fabs(p.omega) < kPi / static_cast<double>(d.nf)) continue;
    bool taken = false;
    for (const Peak& t : tones) {
      const bool own = Db(p.power) >= Db(t.power) - kOwnToneWithinDb;
      if (Near(p.omega, t.omega, d.lobe) || (!own && Near(p.omega, -t.omega, d.lobe))) {
        taken = true;
      }
    }
    if (!taken && !tones.empty() && Db(p.power) < Db(tones[0].power) - kHarmonicBelowDb) {
      for (int k = 2; k <= kMaxHarmonic; ++k) {
        taken = taken || Near(p.omega, k * tones[0].omega, d.lobe) ||
                Near(p.omega, -k * tones[0].omega, d.lobe);
      }
    }
    if (!taken && tones.size() >= 2) {
      const double a = tones[0].omega;
      const double b = tones[1].omega;
      const bool own =
          Db(p.power) >= std::min(Db(tones[0].power), Db(tones[1].power)) - kOwnToneWithinDb;
      for (double f : {2 * a - b, 2 * b - a, 3 * a - 2 * b, 3 * b - 2 * a}) {
        if (!own && Near(p.omega, f, d.lobe)) taken = true;
      }
    }
    if (!taken) tones.push_back(p);
  }
  DropMultitoneProducts(tones, d.lobe);
  return tones;
}

struct Product {
  int order;
  bool upper;
  int ka, kb;  // omega = ka * lower + kb * upper
  std::size_t probe;
};

// The components measured over the whole block, as probes of the demodulator.
struct ProbePlan {
  std::vector<Peak> tones;
  std::vector<std::size_t> toneProbe;
  std::vector<std::size_t> imageProbe;
  std::vector<Product> products;
  std::size_t lower = 0, upper = 1;        // of the two strongest tones, by frequency
  bool twoTone = false;                    // two tones dominate: their products are read
  std::vector<std::size_t> harmonicProbe;  // one tone
  std::vector<int> harmonicOrder;
  std::optional<MultitoneGrid> grid;  // three tones or more of like level
  std::vector<std::size_t> slotProbe;
  std::optional<std::size_t> spurProbe;
};

// Two tones, or two with the rest far below them.
bool TwoDominate(const std::vector<Peak>& tones) {
  if (tones.size() < 2) return false;
  if (tones.size() == 2) return true;
  return Db(tones[2].power) < std::min(Db(tones[0].power), Db(tones[1].power)) - kDominantByDb;
}

// Every tone and its image, the products of the two strongest tones, and the strongest other
// peak: anything not already a tone, an image or a product.
ProbePlan PlaceProbes(std::vector<Peak> tones, const Detection& d, Demodulator& demod) {
  ProbePlan plan;
  plan.tones = std::move(tones);
  demod.Clear();
  for (const Peak& t : plan.tones) plan.toneProbe.push_back(demod.Add(t.omega, true));
  for (const Peak& t : plan.tones) plan.imageProbe.push_back(demod.Add(-t.omega, false));
  plan.twoTone = TwoDominate(plan.tones);
  if (plan.tones.size() == 1) {
    for (const Harmonic& h : HarmonicOmegas(plan.tones[0].omega, d.lobe)) {
      plan.harmonicProbe.push_back(demod.Add(h.omega, false));
      plan.harmonicOrder.push_back(h.order);
    }
  }
  if (plan.tones.size() >= 3 && !plan.twoTone) {
    std::vector<double> omegas;
    for (const Peak& t : plan.tones) omegas.push_back(t.omega);
    plan.grid = FindMultitoneGrid(omegas, d.lobe);
    if (plan.grid) {
      for (const double o : plan.grid->slotOmegas) plan.slotProbe.push_back(demod.Add(o, false));
    }
  }
  if (plan.twoTone) {
    if (plan.tones[0].omega > plan.tones[1].omega) std::swap(plan.lower, plan.upper);
    const double a = plan.tones[plan.lower].omega;
    const double b = plan.tones[plan.upper].omega;
    plan.products = {
        {3, false, 2, -1, 0}, {3, true, -1, 2, 0}, {5, false, 3, -2, 0}, {5, true, -2, 3, 0}};
    for (Product& q : plan.products) q.probe = demod.Add(q.ka * a + q.kb * b, false);
  }
  for (const Peak& p : d.peaks) {
    bool known = false;
    for (const Probe& q : demod.Probes()) known = known || Near(p.omega, q.omega, d.lobe);
    if (!known) {
      plan.spurProbe = demod.Add(p.omega, true);
      break;
    }
  }
  return plan;
}

// Turns the demodulated sums into the report's readings.
class Readings {
 public:
  Readings(const ProbePlan& plan, const Detection& d, const std::vector<Probe>& probes,
           const WindowTable& table, double fs, Report& report)
      : plan_(plan), d_(d), probes_(probes), table_(table), fs_(fs), report_(report) {
    const double n = static_cast<double>(table.Size());
    lobe_ = kTwoPi * (kMainLobeBins + 1) / n;
    // The detection put every probe well within a bin of the whole block; an answer far off is
    // interference from a neighbour, and is not allowed to scale the reading up without bound.
    offsetLimit_ = 2 * kTwoPi / n;
  }

  void Tones();
  void Products();
  void Harmonics();
  void Multitone();
  void NoiseAndDistortion();
  void WorstSpur();
  std::vector<ToneImbalance> Imbalances() const;

 private:
  double OffsetOf(const Probe& p) const {
    const Complex ratio = p.yu / p.y;
    return std::clamp(table_.OffsetForRatio(ratio.imag()), -offsetLimit_, offsetLimit_);
  }
  double Hz(double omega) const { return omega * fs_ / kTwoPi; }
  // What sits closer than a main lobe of the whole-block window to something else measures both.
  bool Crowded(double omega) const {
    int hits = 0;
    for (double o : occupied_) hits += Near(omega, o, lobe_) ? 1 : 0;
    return hits > 1;  // itself, and something else
  }
  void Consider(double freqHz, double levelDbfs);

  const ProbePlan& plan_;
  const Detection& d_;
  const std::vector<Probe>& probes_;
  const WindowTable& table_;
  double fs_;
  Report& report_;
  double lobe_ = 0;
  double offsetLimit_ = 0;
  std::vector<double> toneOffset_;
  std::vector<double> toneOmega_;
  std::vector<Complex> plus_;
  std::vector<Complex> minus_;
  std::vector<double> occupied_;
  std::vector<double> productOmega_;
  double strongestDb_ = 0;
};

void Readings::Tones() {
  const std::size_t count = plan_.tones.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Probe& p = probes_[plan_.toneProbe[i]];
    toneOffset_.push_back(OffsetOf(p));
    toneOmega_.push_back(WrapOmega(p.omega + toneOffset_[i]));
    const double w = table_.ResponseAt(toneOffset_[i]);
    plus_.push_back(p.y / w);
    minus_.push_back(probes_[plan_.imageProbe[i]].y / w);  // off by -offset, and W is even
  }
  occupied_ = toneOmega_;
  for (double t : toneOmega_) occupied_.push_back(-t);
  for (const Product& q : plan_.products) {
    productOmega_.push_back(
        WrapOmega(q.ka * toneOmega_[plan_.lower] + q.kb * toneOmega_[plan_.upper]));
    occupied_.push_back(productOmega_.back());
  }
  double strongest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    ToneReading r;
    r.freqHz = Hz(toneOmega_[i]);
    r.levelDbfs = DbAmplitude(std::abs(plus_[i]));
    strongest = std::max(strongest, std::abs(plus_[i]));
    if (!Crowded(-toneOmega_[i])) {
      r.imageDbc = DbAmplitude(std::abs(minus_[i])) - r.levelDbfs;
      r.imageFloorDbc = report_.floorDbfs - r.levelDbfs;
      r.imageBelowFloor = *r.imageDbc < r.imageFloorDbc;
      // From the tone c+ and its image c-: c+ + conj(c-) = g e^{j a} A, c+ - conj(c-) = A.
      const Complex ge = (plus_[i] + std::conj(minus_[i])) / (plus_[i] - std::conj(minus_[i]));
      r.gainDb = DbAmplitude(std::abs(ge));
      r.phaseDeg = std::arg(ge) * 180.0 / kPi;
    }
    report_.tones.push_back(r);
  }
  strongestDb_ = DbAmplitude(strongest);
  for (const ToneReading& t : report_.tones) {
    if (t.imageDbc) Consider(-t.freqHz, t.levelDbfs + *t.imageDbc);
  }
}

// A component that is no tone, for the worst spur: only what stands out of the detection's noise
// and lies above the floor.
void Readings::Consider(double freqHz, double levelDbfs) {
  const double dbc = levelDbfs - strongestDb_;
  if (DbAmplitude(std::sqrt(d_.threshold)) > levelDbfs) return;
  if (levelDbfs < report_.floorDbfs) return;
  if (!report_.spur || dbc > report_.spur->dbc) report_.spur = SpurReading{freqHz, dbc};
}

void Readings::Products() {
  if (!plan_.twoTone) return;
  const double pep = std::abs(plus_[plan_.lower]) + std::abs(plus_[plan_.upper]);
  report_.pepDbfs = DbAmplitude(pep);
  for (std::size_t j = 0; j < plan_.products.size(); ++j) {
    const Product& q = plan_.products[j];
    ImdReading r;
    r.order = q.order;
    r.upper = q.upper;
    r.freqHz = Hz(productOmega_[j]);
    if (!Crowded(productOmega_[j])) {
      const double offset = q.ka * toneOffset_[plan_.lower] + q.kb * toneOffset_[plan_.upper];
      const double level = DbAmplitude(std::abs(probes_[q.probe].y) / table_.ResponseAt(offset));
      const double nearDb = report_.tones[q.upper ? plan_.upper : plan_.lower].levelDbfs;
      r.dbc = level - nearDb;
      r.dbPep = level - *report_.pepDbfs;
      r.floorDbc = report_.floorDbfs - nearDb;
      r.floorDbPep = report_.floorDbfs - *report_.pepDbfs;
      r.belowFloor = level < report_.floorDbfs;
      Consider(r.freqHz, level);
    }
    report_.imd.push_back(r);
  }
}

// The harmonics of one tone, each also a spur.
void Readings::Harmonics() {
  if (plan_.tones.size() != 1) return;
  const double tone = std::norm(plus_[0]);
  double sum = 0;
  for (std::size_t i = 0; i < plan_.harmonicProbe.size(); ++i) {
    const Probe& p = probes_[plan_.harmonicProbe[i]];
    // The probe sits at k times the tone as detected; the tone measured over the whole block
    // lies a little off that, and its harmonic k times as far.
    const double offset = plan_.harmonicOrder[i] * toneOffset_[0];
    const double power = std::norm(p.y / table_.ResponseAt(offset));
    sum += power;
    Consider(Hz(WrapOmega(p.omega + offset)), Db(power));
  }
  DistortionReading& r = report_.distortion;
  r.harmonics = static_cast<int>(plan_.harmonicProbe.size());
  if (r.harmonics == 0 || tone <= 0) return;
  r.thdDb = Db(sum / tone);
  r.thdPercent = 100.0 * std::sqrt(sum / tone);
}

// The grid's empty slots against the tones.
void Readings::Multitone() {
  if (!plan_.grid || plan_.slotProbe.empty()) return;
  double tones = 0;
  for (const Complex& c : plus_) tones += std::norm(c);
  tones /= static_cast<double>(plus_.size());
  double sum = 0;
  double worst = 0;
  double worstOmega = 0;
  for (const std::size_t probe : plan_.slotProbe) {
    const Probe& p = probes_[probe];
    const double power = std::norm(p.y / table_.ResponseAt(0));
    sum += power;
    if (power > worst) {
      worst = power;
      worstOmega = p.omega;
    }
    Consider(Hz(p.omega), Db(power));
  }
  MultitoneReading r;
  r.gridHz = Hz(plan_.grid->spacing);
  r.slotCount = static_cast<int>(plan_.slotProbe.size());
  r.inBand = plan_.grid->inBand;
  r.mtprDb = Db(tones) - Db(sum / static_cast<double>(r.slotCount));
  r.worstDb = Db(tones) - Db(worst);
  r.worstFreqHz = Hz(worstOmega);
  report_.multitone = r;
}

// SINAD, SNR and THD+N, from the averaged spectrum with the tones' main lobes taken out.
void Readings::NoiseAndDistortion() {
  if (plan_.tones.empty()) return;
  double tones = 0;
  for (const Complex& c : plus_) tones += std::norm(c);
  const double residual =
      ResidualPower(*d_.power, d_.binNoiseGain, d_.noiseBin, toneOmega_, d_.lobe);
  if (tones <= 0) return;
  report_.sinadDb = Db((tones + residual) / std::max(residual, 1e-40));
  // The noise alone: everything measured as a component (images, products, harmonics, the
  // multitone's slots, the worst spur) taken out as well.
  std::vector<double> components;
  for (const Probe& p : probes_) components.push_back(p.omega);
  const double noise = ResidualPower(*d_.power, d_.binNoiseGain, d_.noiseBin, components, d_.lobe);
  if (noise > 0) report_.snrDb = Db(tones / noise);
  if (plan_.tones.size() == 1) {
    report_.distortion.thdnDb = Db(residual / tones);
    report_.distortion.thdnPercent = 100.0 * std::sqrt(residual / tones);
  }
}

void Readings::WorstSpur() {
  if (plan_.spurProbe) {
    const Probe& p = probes_[*plan_.spurProbe];
    const double x = OffsetOf(p);
    Consider(Hz(WrapOmega(p.omega + x)), DbAmplitude(std::abs(p.y) / table_.ResponseAt(x)));
  }
  if (plan_.tones.empty()) return;
  if (report_.spur) {
    report_.sfdrDb = -report_.spur->dbc;
    return;
  }
  // Nothing stands out of the noise: the highest bin away from the tones limits the range, and
  // a bin holds no less than the format's rounding.
  const std::vector<double>& power = *d_.power;
  double highest = 0;
  for (std::size_t k = 0; k < d_.nf; ++k) {
    bool isTone = false;
    for (double t : toneOmega_) isTone = isTone || Near(BinOmega(k, d_.nf), t, d_.lobe);
    if (!isTone) highest = std::max(highest, power[k]);
  }
  const double binFloor =
      std::pow(10.0, report_.noiseFloorLimitDbfsPerHz / 10.0) * fs_ * d_.binNoiseGain;
  report_.sfdrDb = strongestDb_ - Db(std::max(highest, binFloor));
  report_.sfdrNoiseLimited = true;
}

std::vector<ToneImbalance> Readings::Imbalances() const {
  std::vector<ToneImbalance> seen;
  for (std::size_t i = 0; i < plan_.tones.size(); ++i) {
    const ToneReading& t = report_.tones[i];
    if (!t.gainDb) continue;
    seen.push_back({t.freqHz, std::norm(plus_[i]), *t.gainDb, *t.phaseDeg * kPi / 180.0});
  }
  return seen;
}

}  // namespace

struct Analyzer::Work {
  std::map<std::size_t, std::unique_ptr<DetectionSpectrum>> spectra;
  std::map<std::size_t, std::unique_ptr<WindowTable>> tables;
  Demodulator demodulator;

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
};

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

Report Analyzer::Analyze(const IqBlock& block) { return Analyze(BlockFrames(block)); }

Report Analyzer::Analyze(const FrameSource& frames) {
  const std::size_t n = frames.Frames();
  if (n < kMinFrames) throw std::invalid_argument("too few frames to measure");
  const SampleStats stats = frames.Stats();
  const double fs = config_.rate;
  Report report;
  report.rate = config_.rate;
  report.frames = n;
  // Digital silence has no level: minus infinity, not a made-up floor.
  report.peakDbfs =
      stats.peak > 0 ? 20.0 * std::log10(stats.peak) : -std::numeric_limits<double>::infinity();
  report.headroomDb = -report.peakDbfs;
  report.clippedSamples = stats.clipped;

  const std::size_t nf =
      std::min(PowerOfTwoAtLeast(static_cast<std::size_t>(config_.rate) / 2), PowerOfTwoAtMost(n));
  const Detection d = Detect(work_->Spectrum(nf), work_->Table(nf), frames);
  report.noiseFloorDbfsPerHz = d.noiseVariance > 0 ? 10.0 * std::log10(d.noiseVariance / fs)
                                                   : -std::numeric_limits<double>::infinity();
  const double rounding = QuantizationVariance(stats.format, d.meanPower);
  const double componentGain = ComponentNoiseGain(n);
  report.noiseFloorLimitDbfsPerHz = Db(rounding / fs);
  // A stream whose only noise is its own rounding reads that floor give or take the estimate's
  // scatter, now a hair above it, now below: within this of the floor it is the floor.
  constexpr double kFloorScatterDb = 0.5;
  report.noiseFloorBelowLimit =
      report.noiseFloorDbfsPerHz < report.noiseFloorLimitDbfsPerHz + kFloorScatterDb;
  report.floorDbfs = Db(rounding * componentGain);

  const ProbePlan plan = PlaceProbes(PickTones(d, config_), d, work_->demodulator);
  // One pass over the frames: the probes, and the envelope's crest on the way.
  EnvelopeCrest crest;
  work_->demodulator.Run(
      frames, [&crest](const std::complex<float>* iq, std::size_t count) { crest.Add(iq, count); });

  Readings readings(plan, d, work_->demodulator.Probes(), work_->Table(n), fs, report);
  readings.Tones();
  readings.Products();
  readings.Harmonics();
  readings.Multitone();
  readings.NoiseAndDistortion();
  readings.WorstSpur();
  report.crestFactorDb = crest.Db();
  report.imbalance = FitImbalance(readings.Imbalances(), d.noiseVariance, componentGain);
  return report;
}

}  // namespace iqtone::measure
