#include "measure/imbalance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace iqtone::measure {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr double kDegPerRad = 180.0 / kPi;

double WrapDeg(double deg) {
  double d = std::fmod(deg + 180.0, 360.0);
  if (d <= 0) d += 360.0;
  return d - 180.0;
}

struct PhaseLine {
  double phi;    // radians
  double slope;  // radians per Hz
};

// Weighted least squares of phase = phi + 2 pi f tau over the tones.
PhaseLine FitLine(const std::vector<ToneImbalance>& seen, double sw) {
  double sf = 0, sp = 0, sff = 0, sfp = 0;
  for (const ToneImbalance& s : seen) {
    sf += s.weight * s.freqHz;
    sp += s.weight * s.phaseRad;
    sff += s.weight * s.freqHz * s.freqHz;
    sfp += s.weight * s.freqHz * s.phaseRad;
  }
  const double det = sw * sff - sf * sf;
  const double slope = (sw * sfp - sf * sp) / det;
  return {(sp - slope * sf) / sw, slope};
}

// Either part counts when it moves the phase at the tones by a hundredth of a degree and by
// clearly more than the noise could: the weakest tone's phase wanders by about twice the noise in
// its demodulated sum against the tone, and the fit spreads that over the span of the tones.
PhaseKind KindOf(const std::vector<ToneImbalance>& seen, const ImbalanceReading& im, double spanHz,
                 double noiseVariance, double componentNoiseGain) {
  double maxHz = 0;
  double weakest = std::numeric_limits<double>::infinity();
  for (const ToneImbalance& s : seen) {
    maxHz = std::max(maxHz, std::fabs(s.freqHz));
    weakest = std::min(weakest, s.weight);
  }
  const double phaseNoise =
      2.0 * std::sqrt(noiseVariance * componentNoiseGain / weakest) * (1.0 + maxHz / spanHz);
  const double floorDeg = std::max(0.01, 3.0 * phaseNoise * kDegPerRad);
  const bool constant = std::fabs(im.phaseDeg) >= floorDeg;
  const bool skew = std::fabs(360.0 * maxHz * *im.skewUs * 1e-6) >= floorDeg;
  return constant && skew ? PhaseKind::kBoth
         : constant       ? PhaseKind::kConstant
         : skew           ? PhaseKind::kSkew
                          : PhaseKind::kNone;
}

}  // namespace

ImbalanceReading FitImbalance(std::vector<ToneImbalance> seen, double noiseVariance,
                              double componentNoiseGain) {
  ImbalanceReading im;
  if (seen.empty()) return im;
  std::sort(seen.begin(), seen.end(),
            [](const ToneImbalance& a, const ToneImbalance& b) { return a.freqHz < b.freqHz; });
  // The phase is continuous in frequency: unwrap along the tones from the lowest.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    seen[i].phaseRad =
        seen[i - 1].phaseRad + std::remainder(seen[i].phaseRad - seen[i - 1].phaseRad, kTwoPi);
  }
  double sw = 0, sg = 0;
  for (const ToneImbalance& s : seen) {
    sw += s.weight;
    sg += s.weight * s.gainDb;
  }
  im.measured = true;
  im.tones = static_cast<int>(seen.size());
  im.gainDb = sg / sw;
  const double spanHz = seen.back().freqHz - seen.front().freqHz;
  if (seen.size() == 1 || spanHz < 1.0) {
    double sp = 0;
    for (const ToneImbalance& s : seen) sp += s.weight * s.phaseRad;
    im.phaseDeg = WrapDeg(sp / sw * kDegPerRad);
    im.kind = PhaseKind::kUnknown;
  } else {
    const PhaseLine line = FitLine(seen, sw);
    im.phaseDeg = WrapDeg(line.phi * kDegPerRad);
    im.skewUs = line.slope / kTwoPi * 1e6;
    if (seen.size() >= 3) {
      double sr = 0;
      for (const ToneImbalance& s : seen) {
        const double e = s.phaseRad - line.phi - line.slope * s.freqHz;
        sr += s.weight * e * e;
      }
      im.residualDeg = std::sqrt(sr / sw) * kDegPerRad;
    }
    im.kind = KindOf(seen, im, spanHz, noiseVariance, componentNoiseGain);
  }
  im.correctGainDb = -im.gainDb;
  im.correctPhaseDeg = -im.phaseDeg;
  im.correctDelayUs = im.skewUs ? -*im.skewUs : 0.0;
  return im;
}

}  // namespace iqtone::measure
