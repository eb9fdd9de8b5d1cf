// One live calibration, as the command line and the test bench both run it: the stimulus played
// on one device of the sound server while another is recorded, the profile fitted, then check
// tones played without the correction and with it and the image of each read back from the
// recording. It prints and writes nothing; what it does and whether to go on pass through the
// observer. It may run on any thread with a Qt event dispatcher (the main thread, or a QThread):
// it runs an event loop there while it waits for the server.
#pragma once

#include <cstdint>
#include <string>

#include "dsp/sampleformat.h"
#include "loopcal/liveobserver.h"
#include "loopcal/report.h"
#include "measure/loopprofile.h"
#include "measure/loopresponse.h"

namespace iqtone::calibrate {

struct LiveRequest {
  // Names or descriptions as `iqtone --list-devices` prints them; "default" for the server's.
  std::string output;
  std::string input;
  std::int32_t rate = 0;  // 0: the input device's own, else 48000
  dsp::SampleFormat format = dsp::SampleFormat::kF32;
  double levelDbfs = -6.0;
  double targetDbc = -90.0;
};

struct LiveResult {
  std::int32_t rate = 0;  // what the loop ran at
  measure::LoopMeasurement measurement;
  measure::CalibrationProfile profile;  // named after the devices as requested
  LiveCheck check;
  bool cancelled = false;
};

// False with a one-line error when a device or the loop is not usable, or when the observer
// cancelled (result.cancelled).
bool RunLive(const LiveRequest& request, LiveObserver& observer, LiveResult& result,
             std::string& error);

}  // namespace iqtone::calibrate
