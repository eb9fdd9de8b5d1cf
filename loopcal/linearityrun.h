// One live linearity sweep, as iqtone-linearity --output --input and the test bench's
// Linearity… both run it: the stepped two-tone played on one device of the sound server while
// another is recorded, then every step measured. It prints and writes nothing; what it is doing
// and whether to go on pass through the observer. Like the live calibration it may run on any
// thread with a Qt event dispatcher: it runs an event loop there while it waits for the server.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/sampleformat.h"
#include "loopcal/liveobserver.h"
#include "measure/linearity.h"

namespace iqtone::linearity {

struct LiveRequest {
  // Names or descriptions as `iqtone --list-devices` prints them; "default" for the server's.
  std::string output;
  std::string input;
  std::int32_t rate = 0;  // 0: the input device's own, else 48000
  dsp::SampleFormat format = dsp::SampleFormat::kF32;
  double f1Hz = 700, f2Hz = 1900;
  double fromDbfs = -40, toDbfs = 0, stepDb = 1, stepSeconds = 0.5;
};

class LiveObserver : public calibrate::LiveObserver {
 public:
  // Where the sweep is: step (from 0) of steps while it plays, steps once all of it is played
  // and the tail is recorded; said again every few tens of milliseconds.
  virtual void Progress(std::size_t step, std::size_t steps, double driveDbfsPep) {
    (void)step;
    (void)steps;
    (void)driveDbfsPep;
  }
  // The recording is in and the steps are being measured.
  virtual void Measuring(std::size_t steps) { (void)steps; }
};

struct LiveResult {
  measure::LinearityPlan plan;
  std::string source;                         // "OUTPUT -> INPUT", as the report names the loop
  std::vector<std::complex<float>> recorded;  // right + j left, all of it
  measure::LinearityResult result;
  bool cancelled = false;
};

// The line the program's progress says at a point of the sweep.
std::string ProgressText(std::size_t step, std::size_t steps, double driveDbfsPep);

// The line of a recording whose steps cannot be measured.
std::string CannotMeasure(const std::string& source, const std::string& why);

// False with a one-line error when a device or the loop is not usable, when the recording
// cannot be measured (result.recorded holds it then), or when the observer cancelled
// (result.cancelled).
bool RunLive(const LiveRequest& request, LiveObserver& observer, LiveResult& result,
             std::string& error);

}  // namespace iqtone::linearity
