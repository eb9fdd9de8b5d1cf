// The one place iqtone-linearity meets the sound server: play a clip on one device while
// recording another, and hand back what was recorded. Behind this small interface so that the
// rest of the program (and its tests) never see the audio layer.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsp/sampleformat.h"

namespace iqtone::linearity {

class PlayRecordLoop {
 public:
  virtual ~PlayRecordLoop() = default;
  // The rate the loop runs at, once connected.
  virtual std::int32_t Rate() const = 0;
  // Plays samples (complex, right + j left, full scale 1) and records until tailSeconds after
  // the last frame was handed to the device; progress hears the seconds played so far. False
  // with a one-line error.
  virtual bool PlayAndRecord(const std::vector<std::complex<double>>& samples, double tailSeconds,
                             const std::function<void(double)>& progress,
                             std::vector<std::complex<float>>& recorded, std::string& error) = 0;
};

// The sound server's (PulseAudio, or PipeWire's PulseAudio service). rate 0: the input's own.
// Empty with a one-line error when a device cannot be reached.
std::unique_ptr<PlayRecordLoop> ConnectServerLoop(const std::string& output,
                                                  const std::string& input, std::int32_t rate,
                                                  dsp::SampleFormat format, std::string& error);

}  // namespace iqtone::linearity
