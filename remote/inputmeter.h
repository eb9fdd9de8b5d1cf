// The measurements a client asks for while the input is on: the measurement module's report on
// the newest frames the input recorded, taken only from frames recorded once the last change
// (of the settings, the output or the input) can have come back through the loop: after what
// was still queued for the output at the change has played, and the server's queues on the way
// out and back in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/buffering.h"
#include "measure/analyzer.h"
#include "remote/analyzermaker.h"

class InputSession;

class InputMeter {
 public:
  // The same stretch as the bench's readouts: 0.34 s at 48000 frames/s.
  static constexpr std::size_t kFrames = 16384;
  // What may lie between a frame handed to the sound server and its return from the input:
  // the server's playback queue (heard at most its target later), a recording's fragment, the
  // stream's ramps, and the late cycles of a loaded server, with a second to spare. The rule
  // trusts that a frame arrives about when it was recorded, which holds because the input
  // records on a connection of its own (see InputSession).
  static constexpr double kLoopSeconds = iqtone::audio::kServerTargetLatencyMs / 1000.0 + 1.0;

  // unplayedSeconds: how long what is queued for the output now takes to play.
  InputMeter(InputSession* input, std::function<double()> unplayedSeconds);
  ~InputMeter();

  // Something changed now.
  void Changed();
  // A report on fresh frames; empty while there are not enough of them yet.
  std::optional<iqtone::measure::Report> Fresh();

 private:
  using Clock = std::chrono::steady_clock;

  InputSession* input_;
  std::function<double()> unplayedSeconds_;
  Clock::time_point freshAt_;
  AnalyzerMaker analyzers_{kFrames};
  std::vector<std::uint8_t> bytes_;
  // The last report and the ring's count it was made at: queries in a row share it.
  std::optional<iqtone::measure::Report> last_;
  std::uint64_t lastWritten_ = 0;
  std::uint64_t lastRestarts_ = 0;
};
