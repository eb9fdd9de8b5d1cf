#include "measure/linearity.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "measure/demodulator.h"
#include "measure/iq_block.h"
#include "measure/window.h"

namespace iqtone::measure {

namespace {

using Complex = std::complex<double>;
constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2 * std::numbers::pi;
// A tone is 6.02 dB below the PEP of two equal tones.
constexpr double kToneBelowPepDb = 6.020599913279624;
constexpr int kMaxSteps = 201;
constexpr double kMinStepSeconds = 0.1;
constexpr double kMaxStepSeconds = 10.0;
constexpr std::size_t kMinWindowFrames = 2048;
constexpr double kLeadSeconds = 0.25;
// The level moves from step to step over this long (at most a tenth of a step).
constexpr double kRampSeconds = 0.005;
// A step is measured from this far into it to this far from its end.
constexpr double kSettleFraction = 0.25;
constexpr double kTailFraction = 0.10;
// The stimulus is located in stretches this long.
constexpr double kEnvelopeSeconds = 0.005;
// Below the loudest stretch, the envelope is held to this many dB while locating.
constexpr double kEnvelopeRangeDb = 80.0;
constexpr double kMinMatch = 0.6;
// The lowest quarter of the steps (at least two) set the small-signal gain and phase.
constexpr std::size_t kMinReferenceSteps = 2;
// The intercept is fitted where IMD3 rises this many dB per dB (3, give or take), over at least
// this many steps, each with the product this far above the floor.
constexpr double kSlopeTolerance = 0.5;
constexpr std::size_t kMinInterceptSteps = 3;
constexpr double kAboveFloorDb = 10.0;
// The run starts at most this many steps above the lowest step IMD3 can be read at (the first
// few may still be near the floor's noise).
constexpr std::size_t kRunStartsWithin = 3;

double Db(double power) { return 10.0 * std::log10(std::max(power, 1e-300)); }
double Amplitude(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

std::size_t WindowStart(const LinearityPlan& p) {
  return static_cast<std::size_t>(std::lround(kSettleFraction * static_cast<double>(p.stepFrames)));
}
std::size_t WindowLength(const LinearityPlan& p) {
  const double f = 1.0 - kSettleFraction - kTailFraction;
  return static_cast<std::size_t>(std::lround(f * static_cast<double>(p.stepFrames)));
}

// The two tones' products: omega = ka * lower + kb * upper.
struct ProductPlace {
  int order;
  bool upper;
  int ka, kb;
};
std::vector<ProductPlace> ProductPlaces() {
  std::vector<ProductPlace> places;
  for (const int order : {3, 5, 7}) {
    const int k = (order + 1) / 2;
    places.push_back({order, false, k, 1 - k});
    places.push_back({order, true, 1 - k, k});
  }
  return places;
}

// Frequencies where no product of the two tones lands, to read the noise at.
std::vector<double> QuietOmegas(double lower, double upper) {
  std::vector<double> quiet;
  const double spacing = upper - lower;
  for (const double m : {-2.63, -1.37, 0.37, 0.63, 1.37, 2.63}) {
    const double o = lower + m * spacing;
    if (std::fabs(o) < kPi) quiet.push_back(o);
  }
  return quiet;
}

// The amplitude of each tone at frame i of the stimulus.
double ToneAmplitude(const LinearityPlan& p, std::size_t i) {
  if (i < p.leadFrames || i >= p.leadFrames + p.stepFrames * p.drivesDbfsPep.size()) return 0;
  const std::size_t at = i - p.leadFrames;
  const std::size_t k = at / p.stepFrames;
  const std::size_t into = at % p.stepFrames;
  const double ramp = std::min(kRampSeconds * p.rate, 0.1 * static_cast<double>(p.stepFrames));
  const double level = Amplitude(p.drivesDbfsPep[k]) / 2;
  const double before = k == 0 ? 0.0 : Amplitude(p.drivesDbfsPep[k - 1]) / 2;
  double a = level;
  if (static_cast<double>(into) < ramp) {
    const double x = (static_cast<double>(into) + 0.5) / ramp;
    a = before + (level - before) * 0.5 * (1 - std::cos(kPi * x));
  }
  // The last step fades out over the same ramp.
  const std::size_t left = p.stepFrames - into;
  if (k + 1 == p.drivesDbfsPep.size() && static_cast<double>(left) < ramp) {
    a *= 0.5 * (1 - std::cos(kPi * (static_cast<double>(left) - 0.5) / ramp));
  }
  return a;
}

// The stimulus's place in the recording: the offset whose envelope (in dB, held to a range below
// its loudest) matches the plan's best. -1 when nothing matches.
long Locate(const LinearityPlan& p, const std::complex<float>* iq, std::size_t frames,
            double& match) {
  const std::size_t block = std::max<std::size_t>(1, std::lround(kEnvelopeSeconds * p.rate));
  const std::size_t nr = frames / block;
  const std::size_t ne = p.totalFrames / block;
  match = 0;
  if (ne < 2 || nr < ne) return -1;
  std::vector<double> rec(nr), want(ne);
  for (std::size_t b = 0; b < nr; ++b) {
    double s = 0;
    for (std::size_t i = 0; i < block; ++i) s += std::norm(Complex(iq[b * block + i]));
    rec[b] = Db(s / static_cast<double>(block));
  }
  for (std::size_t b = 0; b < ne; ++b) {
    const double a = ToneAmplitude(p, b * block + block / 2);
    want[b] = Db(2 * a * a);
  }
  const auto hold = [](std::vector<double>& v) {
    const double top = *std::max_element(v.begin(), v.end());
    for (double& x : v) x = std::max(x, top - kEnvelopeRangeDb);
  };
  hold(rec);
  hold(want);
  double wantMean = 0;
  for (const double x : want) wantMean += x;
  wantMean /= static_cast<double>(ne);
  double wantNorm = 0;
  for (double& x : want) {
    x -= wantMean;
    wantNorm += x * x;
  }
  long best = -1;
  for (std::size_t o = 0; o + ne <= nr; ++o) {
    double mean = 0;
    for (std::size_t b = 0; b < ne; ++b) mean += rec[o + b];
    mean /= static_cast<double>(ne);
    double dot = 0, norm = 0;
    for (std::size_t b = 0; b < ne; ++b) {
      const double x = rec[o + b] - mean;
      dot += x * want[b];
      norm += x * x;
    }
    const double m = norm > 0 ? dot / std::sqrt(norm * wantNorm) : 0;
    if (m > match) {
      match = m;
      best = static_cast<long>(o);
    }
  }
  return best * static_cast<long>(block);
}

struct RawStep {
  Complex lower, upper;             // the tones at the window's centre
  double lowerX = 0, upperX = 0;    // their offsets from the probes, radians per sample
  std::vector<double> productDbfs;  // in ProductPlaces' order
  double quietDbfs = 0;
  double centre = 0;  // the window's centre, frames from the stimulus's start
};

RawStep MeasureStep(const LinearityPlan& p, const std::complex<float>* z, std::size_t n,
                    double centre, Demodulator& demod, const WindowTable& table) {
  const double lower = kTwoPi * p.lowerHz / p.rate;
  const double upper = kTwoPi * p.upperHz / p.rate;
  const std::vector<ProductPlace> places = ProductPlaces();
  const std::vector<double> quiet = QuietOmegas(lower, upper);
  demod.Clear();
  demod.Add(lower, true);
  demod.Add(upper, true);
  for (const ProductPlace& q : places) demod.Add(q.ka * lower + q.kb * upper, false);
  for (const double o : quiet) demod.Add(o, false);
  demod.Run(z, n);
  const std::vector<Probe>& probes = demod.Probes();
  const double limit = 2 * kTwoPi / static_cast<double>(n);
  const auto offset = [&](const Probe& q) {
    const Complex ratio = q.yu / q.y;
    return std::clamp(table.OffsetForRatio(ratio.imag()), -limit, limit);
  };
  RawStep s;
  s.centre = centre;
  s.lowerX = offset(probes[0]);
  s.upperX = offset(probes[1]);
  s.lower = probes[0].y / table.ResponseAt(s.lowerX);
  s.upper = probes[1].y / table.ResponseAt(s.upperX);
  for (std::size_t j = 0; j < places.size(); ++j) {
    const double x = places[j].ka * s.lowerX + places[j].kb * s.upperX;
    s.productDbfs.push_back(Db(std::norm(probes[2 + j].y / table.ResponseAt(x))));
  }
  double noise = 0;
  for (std::size_t j = 0; j < quiet.size(); ++j) {
    noise += std::norm(probes[2 + places.size() + j].y / table.ResponseAt(0));
  }
  s.quietDbfs = Db(noise / static_cast<double>(std::max<std::size_t>(1, quiet.size())));
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Each tone's phase at the stimulus's start as the step saw it: a frequency common to all steps
// (the tones' as the loop's clocks make them), so that the steps' phases can be compared.
std::vector<double> StartPhases(const std::vector<RawStep>& raw, bool upper, double omega) {
  std::vector<double> x;
  for (std::size_t k = raw.size() / 2; k < raw.size(); ++k) {
    x.push_back(upper ? raw[k].upperX : raw[k].lowerX);
  }
  const long double w = static_cast<long double>(omega) + Median(x);
  std::vector<double> phases;
  for (const RawStep& s : raw) {
    const long double turns =
        w * static_cast<long double>(s.centre) / (2 * std::numbers::pi_v<long double>);
    const double done = static_cast<double>(turns - std::floor(turns)) * kTwoPi;
    phases.push_back(std::arg(upper ? s.upper : s.lower) - done);
  }
  // Unwrapped from step to step.
  for (std::size_t k = 1; k < phases.size(); ++k) {
    phases[k] = phases[k - 1] + WrapOmega(phases[k] - phases[k - 1]);
  }
  return phases;
}

std::size_t ReferenceSteps(std::size_t steps) {
  return std::min(steps, std::max(kMinReferenceSteps, steps / 4));
}

// The phase against the straight line through the lowest steps: what a small clock offset
// between player and recorder leaves is no AM/PM.
std::vector<double> DetrendedPhase(const std::vector<double>& phase,
                                   const std::vector<RawStep>& raw) {
  const std::size_t m = ReferenceSteps(phase.size());
  double st = 0, sp = 0, stt = 0, stp = 0;
  for (std::size_t k = 0; k < m; ++k) {
    st += raw[k].centre;
    sp += phase[k];
    stt += raw[k].centre * raw[k].centre;
    stp += raw[k].centre * phase[k];
  }
  const double dm = static_cast<double>(m);
  const double den = dm * stt - st * st;
  const double slope = den > 0 ? (dm * stp - st * sp) / den : 0;
  const double cut = (sp - slope * st) / dm;
  std::vector<double> out;
  for (std::size_t k = 0; k < phase.size(); ++k)
    out.push_back(phase[k] - cut - slope * raw[k].centre);
  return out;
}

LinearityStep StepFrom(const LinearityPlan& p, const RawStep& s, double drive) {
  LinearityStep step;
  step.driveDbfsPep = drive;
  step.lowerDbfs = Db(std::norm(s.lower));
  step.upperDbfs = Db(std::norm(s.upper));
  step.outputDbfsPep = 20.0 * std::log10(std::max(std::abs(s.lower) + std::abs(s.upper), 1e-150));
  step.gainDb = (step.lowerDbfs + step.upperDbfs) / 2 - (drive - kToneBelowPepDb);
  const std::vector<ProductPlace> places = ProductPlaces();
  for (std::size_t j = 0; j + 1 < places.size(); j += 2) {
    LinearityProduct q;
    q.order = places[j].order;
    q.lowerDbc = s.productDbfs[j] - step.lowerDbfs;
    q.upperDbc = s.productDbfs[j + 1] - step.upperDbfs;
    q.lowerDbPep = s.productDbfs[j] - step.outputDbfsPep;
    q.upperDbPep = s.productDbfs[j + 1] - step.outputDbfsPep;
    step.products.push_back(q);
  }
  step.floorDbc = s.quietDbfs - std::max(step.lowerDbfs, step.upperDbfs);
  (void)p;
  return step;
}

// The mean output power of the two IMD3 products, dBFS.
double Imd3Dbfs(const LinearityStep& s) {
  const LinearityProduct& q = s.products.front();
  const double lower = std::pow(10.0, (q.lowerDbc + s.lowerDbfs) / 10.0);
  const double upper = std::pow(10.0, (q.upperDbc + s.upperDbfs) / 10.0);
  return Db((lower + upper) / 2);
}

}  // namespace

std::optional<LinearityPlan> PlanLinearity(std::int32_t rate, double f1Hz, double f2Hz,
                                           double fromDbfs, double toDbfs, double stepDb,
                                           double stepSeconds, std::string& error) {
  LinearityPlan p;
  p.rate = rate;
  p.lowerHz = std::min(f1Hz, f2Hz);
  p.upperHz = std::max(f1Hz, f2Hz);
  const double nyquist = rate / 2.0;
  if (rate < kMinRate || rate > kMaxRate) {
    error = "the rate of " + std::to_string(rate) + " Hz is not one the loop can run at";
    return std::nullopt;
  }
  if (!(fromDbfs < toDbfs) || toDbfs > 0 || fromDbfs < kMinDriveDbfsPep || !(stepDb > 0)) {
    error =
        "the sweep must rise from --from to --to (at most 0 dBFS PEP, at least -80) in "
        "steps above 0 dB";
    return std::nullopt;
  }
  const double count = std::floor((toDbfs - fromDbfs) / stepDb + 1e-9) + 1;
  if (count < 4 || count > kMaxSteps) {
    error = "the sweep has " + std::to_string(static_cast<long>(count)) +
            " steps; it needs 4 to 201 (choose --from, --to and --step-db to suit)";
    return std::nullopt;
  }
  for (int k = 0; k < static_cast<int>(count); ++k)
    p.drivesDbfsPep.push_back(fromDbfs + k * stepDb);
  p.stepFrames = static_cast<std::size_t>(std::lround(stepSeconds * rate));
  p.leadFrames = static_cast<std::size_t>(std::lround(kLeadSeconds * rate));
  p.totalFrames = 2 * p.leadFrames + p.stepFrames * p.drivesDbfsPep.size();
  const std::size_t window = WindowLength(p);
  if (stepSeconds < kMinStepSeconds || stepSeconds > kMaxStepSeconds || window < kMinWindowFrames) {
    error = "a step must last 0.1 to 10 s to be measured";
    return std::nullopt;
  }
  // Everything read must lie apart by more than a main lobe of the step's window: the tones,
  // their images and every product.
  const double lobe = 2.0 * (kMainLobeBins + 1) * rate / static_cast<double>(window);
  std::vector<double> places = {p.lowerHz, p.upperHz, -p.lowerHz, -p.upperHz, 0.0};
  for (const auto& q : ProductPlaces()) places.push_back(q.ka * p.lowerHz + q.kb * p.upperHz);
  for (const double f : {p.lowerHz, p.upperHz}) {
    if (std::fabs(f) >= nyquist) {
      error = "a tone of " + std::to_string(f) + " Hz is not below half the rate";
      return std::nullopt;
    }
  }
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (std::fabs(places[i]) >= nyquist) {
      error =
          "the tones' IMD7 lies beyond half the rate; choose tones closer together or "
          "nearer the middle of the band";
      return std::nullopt;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (std::fabs(places[i] - places[j]) < lobe) {
        error = "the tones, their images and their products up to IMD7 do not lie apart (at " +
                std::to_string(static_cast<long>(std::lround(places[i]))) +
                " Hz); choose other --tones, or longer steps";
        return std::nullopt;
      }
    }
  }
  return p;
}

std::vector<Complex> RenderLinearityStimulus(const LinearityPlan& p) {
  std::vector<Complex> z(p.totalFrames);
  const long double wl = 2 * std::numbers::pi_v<long double> * p.lowerHz / p.rate;
  const long double wu = 2 * std::numbers::pi_v<long double> * p.upperHz / p.rate;
  for (std::size_t i = 0; i < p.totalFrames; ++i) {
    const double a = ToneAmplitude(p, i);
    if (a == 0) continue;
    // The phase counted from the stimulus's start, as the measurement refers its phases.
    const long double m = static_cast<long double>(i);
    const double pl = static_cast<double>(std::fmod(wl * m, 2 * std::numbers::pi_v<long double>));
    const double pu = static_cast<double>(std::fmod(wu * m, 2 * std::numbers::pi_v<long double>));
    z[i] = a * (std::polar(1.0, pl) + std::polar(1.0, pu));
  }
  return z;
}

LinearityResult MeasureLinearity(const LinearityPlan& plan, const std::complex<float>* iq,
                                 std::size_t frames) {
  LinearityResult result;
  double match = 0;
  const long start = Locate(plan, iq, frames, match);
  if (start < 0) {
    result.error = frames < plan.totalFrames
                       ? "the recording is shorter than the stimulus"
                       : "the stimulus's steps are not found in the recording";
    return result;
  }
  if (match < kMinMatch) {
    result.error = "the stimulus's steps are not found in the recording (the best match is " +
                   std::to_string(static_cast<int>(std::lround(100 * match))) + " %)";
    return result;
  }
  result.startFrame = static_cast<std::size_t>(start);
  const std::size_t n = WindowLength(plan);
  const WindowTable table(n);
  Demodulator demod;
  std::vector<RawStep> raw;
  for (std::size_t k = 0; k < plan.drivesDbfsPep.size(); ++k) {
    const std::size_t from = plan.leadFrames + k * plan.stepFrames + WindowStart(plan);
    const double centre = static_cast<double>(from) + (static_cast<double>(n) - 1) / 2;
    raw.push_back(MeasureStep(plan, iq + result.startFrame + from, n, centre, demod, table));
  }
  const std::vector<double> lowerPhase =
      DetrendedPhase(StartPhases(raw, false, kTwoPi * plan.lowerHz / plan.rate), raw);
  const std::vector<double> upperPhase =
      DetrendedPhase(StartPhases(raw, true, kTwoPi * plan.upperHz / plan.rate), raw);
  for (std::size_t k = 0; k < raw.size(); ++k) {
    LinearityStep s = StepFrom(plan, raw[k], plan.drivesDbfsPep[k]);
    s.phaseChangeDeg = (lowerPhase[k] + upperPhase[k]) / 2 * 180.0 / kPi;
    result.steps.push_back(s);
  }
  const std::size_t m = ReferenceSteps(result.steps.size());
  double gain = 0;
  for (std::size_t k = 0; k < m; ++k) gain += result.steps[k].gainDb;
  result.smallSignalGainDb = gain / static_cast<double>(m);
  for (LinearityStep& s : result.steps) s.gainChangeDb = s.gainDb - result.smallSignalGainDb;
  result.ok = true;
  FindCompression(result);
  FindIntercept(result);
  return result;
}

void FindCompression(LinearityResult& r) {
  r.compression.reset();
  double least = 0;
  for (std::size_t k = 1; k < r.steps.size(); ++k) {
    const LinearityStep& a = r.steps[k - 1];
    const LinearityStep& b = r.steps[k];
    least = std::min(least, b.gainChangeDb);
    if (b.gainChangeDb > -1.0 || a.gainChangeDb <= -1.0) continue;
    const double t = (-1.0 - a.gainChangeDb) / (b.gainChangeDb - a.gainChangeDb);
    r.compression = CompressionPoint{a.driveDbfsPep + t * (b.driveDbfsPep - a.driveDbfsPep),
                                     a.outputDbfsPep + t * (b.outputDbfsPep - a.outputDbfsPep)};
    return;
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "the gain falls by %.2f dB at most up to %.1f dBFS PEP: no 1 dB compression "
                "within the sweep",
                -least, r.steps.empty() ? 0.0 : r.steps.back().driveDbfsPep);
  r.compressionNote = text;
}

void FindIntercept(LinearityResult& r) {
  r.intercept.reset();
  // The longest run of steps, each IMD3 well above the floor, rising 3 dB per dB step to step,
  // among the lowest steps it can be read at: the intercept is the asymptote of small drive, and
  // a product rising faster bends through 3 dB per dB on its way into saturation too.
  std::size_t bestFrom = 0, bestLength = 0;
  std::size_t from = 0, length = 0;
  std::optional<std::size_t> firstReadable;
  for (std::size_t k = 0; k < r.steps.size(); ++k) {
    const LinearityStep& s = r.steps[k];
    const bool readable = s.products.front().WorstDbc() > s.floorDbc + kAboveFloorDb;
    if (readable && !firstReadable) firstReadable = k;
    if (firstReadable && k > *firstReadable + kRunStartsWithin && length == 0) break;
    bool continues = false;
    if (readable && length > 0) {
      const LinearityStep& b = r.steps[k - 1];
      const double slope = (Imd3Dbfs(s) - Imd3Dbfs(b)) / (s.driveDbfsPep - b.driveDbfsPep);
      continues = std::fabs(slope - 3.0) <= kSlopeTolerance;
    }
    if (continues) {
      ++length;
    } else if (firstReadable && k > *firstReadable + kRunStartsWithin) {
      break;
    } else {
      from = k;
      length = readable ? 1 : 0;
    }
    if (length > bestLength) {
      bestFrom = from;
      bestLength = length;
    }
  }
  if (bestLength < kMinInterceptSteps) {
    r.interceptNote = firstReadable
                          ? "IMD3 does not rise 3 dB per dB (within 0.5) over 3 steps or more "
                            "from the lowest drive it shows at: no intercept"
                          : "IMD3 stays within 10 dB of the floor at every step: no intercept";
    return;
  }
  Intercept ip;
  double toneLine = 0, imdLine = 0;
  for (std::size_t k = bestFrom; k < bestFrom + bestLength; ++k) {
    const LinearityStep& s = r.steps[k];
    const double in = s.driveDbfsPep - kToneBelowPepDb;
    toneLine += (s.lowerDbfs + s.upperDbfs) / 2 - in;
    imdLine += Imd3Dbfs(s) - 3 * in;
    ip.steps.push_back(k);
  }
  toneLine /= static_cast<double>(bestLength);
  imdLine /= static_cast<double>(bestLength);
  ip.inputDbfsPerTone = (toneLine - imdLine) / 2;
  ip.inputDbfsPep = ip.inputDbfsPerTone + kToneBelowPepDb;
  ip.outputDbfsPerTone = toneLine + ip.inputDbfsPerTone;
  r.intercept = ip;
}

}  // namespace iqtone::measure
