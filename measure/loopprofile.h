// The calibration profile: what a loop measurement found, kept as a JSON file, and the correction
// of the right channel that the precise synthesizer applies from it.
//
// The file (version 2; version 1 files, without the fields marked 2, still read):
//   {
//     "format": "iqtone-calibration", "version": 2,
//     "rate": 48000,                      // the rate it was measured at, frames per second
//     "output": "...", "input": "...",    // the devices (or files) of the loop
//     "created": "2026-12-15T19:30:00Z",  // UTC
//     "fit": {"gain_db": g, "phase_deg": phi, "skew_us": tau},
//     "measurement": {"latency_s": .., "clock_ppm": .., "noise_dbfs_hz": .., "min_snr_db": ..,
//                     "right_lag_frames": n},                                             // 2
//     "points": [                         // rising frequency, both signs, no 0
//       {"freq_hz": f, "gain_db": .., "phase_deg": .., "correction_re": .., "correction_im": ..,
//        "image_dbc": .., "snr_db": ..,
//        "fixed_re": .., "fixed_im": ..,                                                  // 2
//        "uncertainty": u, "applied_uncertainty": ua, "used": true}, ...]               // 2
//   }
// u is the relative standard deviation of the correction this point alone measured, ua that of
// the correction kept (correction_re/_im: the measured one smoothed as far as the points support
// it, loopsmooth.h); a correction off by u leaves an image of 20 log10(u / 2) dBc. "used": false
// marks a tone that did not come back well enough to say anything (its correction is its
// neighbours').
// The fit and each point's gain and phase describe the right channel against the left as it
// arrived (as iqtone-analyze reports them); correction_re/_im is the factor on the right
// channel that nulls the image at that frequency. Between the points the correction is
// interpolated smoothly (a cubic spline in log frequency on each side of 0 Hz, of what is left
// once the fitted gain, phase and skew are taken out); beyond the outermost points it holds.
// fixed_re/_im (version 2, else 0) is the part of the correction that does not turn with the
// skew (what undoes the right channel's leak of the left): it is interpolated on its own and the
// rest, (correction - fixed), against the fitted part, so that a skew of many frames ahead of
// a quadrature error is followed between the points too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dsp/precise.h"
#include "measure/loopresponse.h"

namespace iqtone::measure {

struct CalibrationProfile {
  std::int32_t rate = 48000;
  std::string output;
  std::string input;
  std::string created;
  double gainDb = 0;
  double phaseDeg = 0;
  double skewUs = 0;
  double latencySeconds = 0;
  double clockPpm = 0;
  double noiseDbfsHz = 0;
  double minSnrDb = 0;
  int rightLagFrames = 0;  // whole frames of the skew (version 2)
  std::vector<LoopPoint> points;
};

CalibrationProfile ProfileFrom(const LoopMeasurement& m, std::int32_t rate, std::string output,
                               std::string input, std::string created);

std::string ProfileToJson(const CalibrationProfile& p);

// Empty when p is a valid profile, else one line naming what is not: the one definition of a
// valid profile, which the reader applies to every file and the writers to what they would write.
std::string CheckProfile(const CalibrationProfile& p);

struct ProfileReading {
  std::optional<CalibrationProfile> profile;
  std::string error;  // one line when there is no profile
};

// Checks every field. expectedRate 0 accepts any of the precise rates.
ProfileReading ParseProfile(const std::string& text, std::int32_t expectedRate = 0);
// Reads at most 4 MiB from path, then parses.
ProfileReading ReadProfile(const std::string& path, std::int32_t expectedRate = 0);

// The image the profile's correction is expected to leave near each of its points, in dBc: the
// uncertainty of the correction kept, and the error of the interpolation between the points,
// estimated from how far each point is missed when it is left out (the interpolation's error
// grows with the fourth power of the spacing: between points half as far apart it would be a
// sixteenth of that on an even grid; a third is taken, since where two sections interleave the
// points are unevenly spaced and an anti-alias filter's last ripples are narrower than the
// spacing, where the fourth-power law does not hold).
std::vector<double> PredictedAfterDbc(const CalibrationProfile& p);

// The correction the profile describes, for the precise synthesizer.
std::shared_ptr<const dsp::RightChannelCorrection> CorrectionFrom(const CalibrationProfile& p);

}  // namespace iqtone::measure
