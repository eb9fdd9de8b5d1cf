// The fit of the right channel's imbalance against the left from what each tone shows: a gain,
// a constant phase error and a skew (a phase growing with frequency).
#pragma once

#include <vector>

#include "measure/analyzer.h"

namespace iqtone::measure {

// One tone whose image could be read.
struct ToneImbalance {
  double freqHz;
  double weight;  // the tone's power: stronger tones are read more precisely
  double gainDb;
  double phaseRad;
};

// noiseVariance: per complex sample; componentNoiseGain: what that variance reads as in the
// power of one demodulated component (see ComponentNoiseGain).
ImbalanceReading FitImbalance(std::vector<ToneImbalance> seen, double noiseVariance,
                              double componentNoiseGain);

}  // namespace iqtone::measure
