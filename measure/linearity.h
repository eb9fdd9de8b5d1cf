// IMD against drive: a two-tone whose level rises in steps, played through a loop (a transmitter
// and a receiver, or a card's output and input), and what each step came back as: the tones'
// levels, the gain (AM/AM) and the phase (AM/PM) against the lowest steps, IMD3, IMD5 and IMD7;
// then the 1 dB compression point and the third-order intercept.
//
// The stimulus: a lead-in of silence, then one step per level from the lowest to the highest,
// each the same length, the tones running on in phase from step to step and the level moving
// between steps along a short raised cosine (a step in level would splatter across the band).
// Each step is measured in its middle, away from both ends, so that a loop that takes a moment
// to follow (an ALC, an AGC, a bias that settles) is read once it has.
//
// Drive is the stimulus's peak envelope power in dBFS (PEP: the two tones' amplitudes summed);
// each tone is 6.02 dB below it. The intercept and the compression point are input-referred.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace iqtone::measure {

struct LinearityPlan {
  std::int32_t rate = 48000;
  double lowerHz = 700;  // the two tones, by frequency; either may be negative
  double upperHz = 1900;
  std::vector<double> drivesDbfsPep;  // one per step, rising
  std::size_t stepFrames = 0;
  std::size_t leadFrames = 0;  // silence before the first step and after the last
  std::size_t totalFrames = 0;
};

inline constexpr double kMinDriveDbfsPep = -80.0;

// The plan of a sweep from fromDbfs to toDbfs (PEP, toDbfs <= 0) in steps of stepDb, each
// stepSeconds long; empty with a one-line error in error when it cannot be made.
std::optional<LinearityPlan> PlanLinearity(std::int32_t rate, double f1Hz, double f2Hz,
                                           double fromDbfs, double toDbfs, double stepDb,
                                           double stepSeconds, std::string& error);

// The stimulus as complex samples (right + j left), full scale 1.
std::vector<std::complex<double>> RenderLinearityStimulus(const LinearityPlan& plan);

// One intermodulation product pair: order 3, 5 or 7, each side against the nearer tone (dBc)
// and against the output's PEP (dB PEP).
struct LinearityProduct {
  int order = 3;
  double lowerDbc = 0, upperDbc = 0;
  double lowerDbPep = 0, upperDbPep = 0;
  // The worse side, the figure quoted.
  double WorstDbc() const { return lowerDbc > upperDbc ? lowerDbc : upperDbc; }
  double WorstDbPep() const { return lowerDbPep > upperDbPep ? lowerDbPep : upperDbPep; }
};

struct LinearityStep {
  double driveDbfsPep = 0;
  double lowerDbfs = 0, upperDbfs = 0;  // each tone as it came back
  double outputDbfsPep = 0;
  double gainDb = 0;          // a tone's level out against its level in, the two averaged
  double gainChangeDb = 0;    // against the lowest steps (AM/AM)
  double phaseChangeDeg = 0;  // against the lowest steps (AM/PM), the two tones averaged
  std::vector<LinearityProduct> products;  // IMD3, IMD5, IMD7
  // The floor a product can be read down to in this step, dBc against the tones.
  double floorDbc = 0;
};

struct CompressionPoint {
  double inputDbfsPep = 0;
  double outputDbfsPep = 0;
};

struct Intercept {
  // Where the tone's line (slope 1) and IMD3's (slope 3) fitted over the steps used cross, per
  // tone and as PEP (6.02 dB above), at the input and the output.
  double inputDbfsPerTone = 0;
  double inputDbfsPep = 0;
  double outputDbfsPerTone = 0;
  std::vector<std::size_t> steps;  // the steps it was fitted over, by index
};

struct LinearityResult {
  bool ok = false;
  std::string error;           // one line, when !ok
  std::size_t startFrame = 0;  // where the stimulus began in the recording
  double smallSignalGainDb = 0;
  std::vector<LinearityStep> steps;
  std::optional<CompressionPoint> compression;
  std::string compressionNote;  // why there is none
  std::optional<Intercept> intercept;
  std::string interceptNote;  // why there is none
};

// Finds the stimulus in a recording of it (iq: right + j left) and measures every step.
LinearityResult MeasureLinearity(const LinearityPlan& plan, const std::complex<float>* iq,
                                 std::size_t frames);

// From measured steps: the compression point and the intercept (the steps' other fields as
// MeasureLinearity leaves them). Apart, so that a test can hand it steps of its own.
void FindCompression(LinearityResult& result);
void FindIntercept(LinearityResult& result);

}  // namespace iqtone::measure
