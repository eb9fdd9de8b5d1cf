// What a live calibration tells whoever runs it, and asks of them, while it runs: the command
// line prints a progress line, the test bench shows a dialog with a Cancel button. Every call
// comes on the thread that runs the calibration.
#pragma once

#include <string>

namespace iqtone::measure {
struct CalibrationProfile;
}

namespace iqtone::calibrate {

enum class LiveStage { kConnecting, kStimulus, kCheck };

// What each stage is doing, in a few words.
const char* StageText(LiveStage stage);

class LiveObserver {
 public:
  virtual ~LiveObserver() = default;
  virtual void Stage(LiveStage stage) { (void)stage; }
  // Something the user should know that does not end the run (the server resamples).
  virtual void Note(const std::string& line) { (void)line; }
  // Asked every few tens of milliseconds while the run waits for the sound server: true ends
  // the run at once, as cancelled.
  virtual bool Cancelled() { return false; }
  // The profile is fitted (the check comes next): a line returned ends the run with it.
  virtual std::string Fitted(const measure::CalibrationProfile& profile) {
    (void)profile;
    return {};
  }
};

}  // namespace iqtone::calibrate
