// The play-and-record path of the live calibration, used as it is.
#include "loopcal/linearityrun.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "loopcal/clips.h"
#include "loopcal/liveloop.h"

namespace iqtone::linearity {

namespace {

// Added to the expected length of each wait, so that a late start or a slow device does not end
// the run.
constexpr int kSlackMs = 5000;
// What is recorded after the last frame is handed over, for the loop's latency.
constexpr double kTailSeconds = 1.5;

// Passes everything on to the run's observer and, while the loop waits, says where the sweep
// is.
class Relay final : public calibrate::LiveObserver {
 public:
  explicit Relay(LiveObserver& to) : to_(to) {}
  void Stage(calibrate::LiveStage stage) override { to_.Stage(stage); }
  void Note(const std::string& line) override { to_.Note(line); }
  // LiveLoop::RunUntil asks this on its ticks, which makes it the place to report progress from.
  // tick is empty except while the sweep plays, and calling an empty std::function throws, hence
  // the test.
  bool Cancelled() override {
    if (tick) tick();
    return to_.Cancelled();
  }
  std::function<void()> tick;

 private:
  LiveObserver& to_;
};

// The order must match the recording, which is read as right + j left: a sample 0.5 + 0.1j goes
// out as 0.1 on the left and 0.5 on the right.
std::vector<std::uint8_t> Clip(const std::vector<std::complex<double>>& samples,
                               dsp::SampleFormat format) {
  std::vector<double> interleaved;
  interleaved.reserve(2 * samples.size());
  for (const auto& z : samples) {
    interleaved.push_back(z.imag());  // left: the sines
    interleaved.push_back(z.real());
  }
  return calibrate::EncodeFrames(interleaved, format);
}

// Plays the sweep and records until kTailSeconds after its last frame was handed over.
bool PlayAndRecord(calibrate::LiveLoop& loop, Relay& relay, LiveObserver& observer,
                   const measure::LinearityPlan& plan, dsp::SampleFormat format,
                   std::vector<std::complex<float>>& recorded, std::string& error) {
  const std::vector<std::complex<double>> samples = measure::RenderLinearityStimulus(plan);
  const std::vector<std::uint8_t> clip = Clip(samples, format);
  // Start makes the player that Play hands the clip to, so it has to come first.
  if (!loop.Start(format, error)) return false;
  loop.Play(clip);
  const double rate = loop.Rate();
  const std::size_t steps = plan.drivesDbfsPep.size();
  const double stepSeconds = static_cast<double>(plan.stepFrames) / plan.rate;
  const double lead = static_cast<double>(plan.leadFrames) / plan.rate;
  relay.tick = [&] {
    const auto& p = loop.Playing();
    // Until the device pulls past the clip's start there is no place in the sweep to report.
    if (p.Pulled() <= p.ClipStart()) return;
    const double played = static_cast<double>(p.Pulled() - p.ClipStart()) / rate;
    // The lead-in counts as step 0 through the max. With a lead of 0.5 s and steps of 0.5 s, 1.7 s
    // played gives 1.2 / 0.5 = 2.4, so k is 2, the third step.
    const auto k = static_cast<std::size_t>(std::max(0.0, played - lead) / stepSeconds);
    if (k >= steps) {
      observer.Progress(steps, steps, plan.drivesDbfsPep.back());
    } else {
      observer.Progress(k, steps, plan.drivesDbfsPep[k]);
    }
  };
  const int clipMs = static_cast<int>(1000.0 * static_cast<double>(samples.size()) / rate);
  const bool played =
      loop.RunUntil([&] { return loop.Playing().Finished(); }, clipMs + kSlackMs, error) && [&] {
        // Counted from what is recorded when the clip has finished: at 48000 Hz the wait is for
        // 72000 frames more, with 6500 ms to get them. The && skips this wait when the first one
        // failed.
        const std::size_t until =
            loop.Recorded().iq.size() + static_cast<std::size_t>(kTailSeconds * rate);
        return loop.RunUntil([&] { return loop.Recorded().iq.size() >= until; },
                             static_cast<int>(1000 * kTailSeconds) + kSlackMs, error);
      }();
  // tick refers to this function's locals while relay lives on in the caller, so it is cleared
  // before either return.
  relay.tick = nullptr;
  if (!played) return false;
  // Copied because the loop, which owns the frames, is gone before they are measured.
  recorded.assign(loop.Recorded().iq.begin(), loop.Recorded().iq.end());
  loop.Close();
  return true;
}

}  // namespace

// step counts from 0 and is shown from 1, so 2 of 41 reads as step 3 of 41.
std::string ProgressText(std::size_t step, std::size_t steps, double driveDbfsPep) {
  if (step >= steps) return "Recording what comes back...";
  char text[96];
  std::snprintf(text, sizeof text, "Playing step %zu of %zu, %.1f dBFS PEP...", step + 1, steps,
                driveDbfsPep);
  return text;
}

std::string CannotMeasure(const std::string& source, const std::string& why) {
  return "cannot measure " + source + ": " + why +
         "; play the stimulus of the same options through the loop and record all of it";
}

bool RunLive(const LiveRequest& request, LiveObserver& observer, LiveResult& result,
             std::string& error) {
  observer.Stage(calibrate::LiveStage::kConnecting);
  // Outlives the loop below, which keeps a reference to it.
  Relay relay(observer);
  {
    // The block ends the loop, and with it the streams, before the measuring, which needs no
    // device.
    calibrate::LiveLoop loop(relay);
    if (!loop.Connect(request.output, request.input, request.rate, error)) return false;
    // Planned only after Connect, since a requested rate of 0 is settled there and the step
    // lengths in frames depend on it.
    const auto plan =
        measure::PlanLinearity(loop.Rate(), request.f1Hz, request.f2Hz, request.fromDbfs,
                               request.toDbfs, request.stepDb, request.stepSeconds, error);
    if (!plan) {
      error = "cannot make the stimulus: " + error;
      return false;
    }
    // Stored before playing, so the plan is there for the caller even when the run fails.
    result.plan = *plan;
    observer.Stage(calibrate::LiveStage::kStimulus);
    if (!PlayAndRecord(loop, relay, observer, result.plan, request.format, result.recorded,
                       error)) {
      // A cancel and a broken stream both return false; the loop's flag tells them apart, and is
      // read while the loop still exists.
      result.cancelled = loop.Cancelled();
      return false;
    }
  }
  result.source = request.output + " -> " + request.input;
  observer.Measuring(result.plan.drivesDbfsPep.size());
  result.result =
      measure::MeasureLinearity(result.plan, result.recorded.data(), result.recorded.size());
  if (!result.result.ok) {
    error = CannotMeasure(result.source, result.result.error);
    return false;
  }
  return true;
}

}  // namespace iqtone::linearity
