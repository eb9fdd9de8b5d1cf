#include "loopcal/liverun.h"

#include <algorithm>
#include <chrono>
#include <complex>
#include <string>
#include <vector>

#include "loopcal/clips.h"
#include "loopcal/liveloop.h"
#include "loopcal/timestamp.h"
#include "measure/checktones.h"
#include "measure/loopstimulus.h"

namespace iqtone::calibrate {

const char* StageText(LiveStage stage) {
  switch (stage) {
    case LiveStage::kConnecting:
      return "Connecting to the sound server...";
    case LiveStage::kStimulus:
      return "Playing the stimulus and recording what comes back...";
    case LiveStage::kCheck:
      return "Checking the correction with tones between the grid points...";
  }
  return "";
}

namespace {

using Clock = std::chrono::steady_clock;

// The loop's latency the recording waits for once the stimulus is all handed over.
constexpr double kMaxLatencySeconds = 2.0;
constexpr double kRetrySeconds = 0.25;
// Beyond what the server should take: a loaded machine is slow, not broken.
constexpr int kSlackMs = 8000;
// Each check section: the tones settle through the loop, then 0.4 s are read, with room left
// before the next section.
constexpr double kSectionSeconds = 0.8;
constexpr double kReadFromSeconds = 0.25;
constexpr double kReadSeconds = 0.4;
// How far the check sections' tones may differ in level (the correction changes them a little).
constexpr double kLevelSpreadDb = 6.0;

// The recording as interleaved left, right for the loop measurement.
std::vector<double> Interleaved(const measure::IqBlock& block) {
  std::vector<double> x(2 * block.iq.size());
  for (std::size_t i = 0; i < block.iq.size(); ++i) {
    x[2 * i] = block.iq[i].imag();
    x[2 * i + 1] = block.iq[i].real();
  }
  return x;
}

// Where the recording last held something louder than the loop's quiet: the stimulus is in once
// the recording ends in kQuietSeconds of quiet after it (the stimulus's own pauses are shorter).
constexpr float kQuiet = 1e-3f;  // -60 dBFS: the loop's own noise is well below

class QuietTail {
 public:
  explicit QuietTail(double rate) : needed_(static_cast<std::size_t>(kQuietSeconds * rate)) {}
  bool After(const measure::IqBlock& rec) {
    for (; scanned_ < rec.iq.size(); ++scanned_)
      if (std::abs(rec.iq[scanned_]) > kQuiet) lastLoud_ = scanned_ + 1;
    return lastLoud_ > 0 && rec.iq.size() >= lastLoud_ + needed_;
  }

 private:
  static constexpr double kQuietSeconds = 0.2;
  std::size_t needed_;
  std::size_t scanned_ = 0;
  std::size_t lastLoud_ = 0;
};

// Fits as soon as the whole stimulus is in: once it is all handed to the device and the
// recording has gone quiet after it, again whenever it goes quiet a quarter second later, and a
// last time when the loop's latency could have been kMaxLatencySeconds.
bool FitWhenIn(LiveLoop& loop, const measure::LoopStimulus& s, const measure::LoopLimits& limits,
               measure::LoopMeasurement& m, std::string& error) {
  const int stimulusMs = static_cast<int>(1000 * s.totalFrames / s.rate);
  if (!loop.RunUntil([&] { return loop.Playing().Finished(); }, stimulusMs + kSlackMs, error))
    return false;
  const std::size_t handedOver = loop.Recorded().iq.size();
  const std::size_t last = handedOver + static_cast<std::size_t>(kMaxLatencySeconds * s.rate);
  const auto retry = static_cast<std::size_t>(kRetrySeconds * s.rate);
  QuietTail quiet(s.rate);
  std::size_t tried = 0;
  for (;;) {
    const auto ready = [&] {
      const std::size_t n = loop.Recorded().iq.size();
      return n >= last || (quiet.After(loop.Recorded()) && n >= tried + retry);
    };
    if (!loop.RunUntil(ready, static_cast<int>(1000 * kMaxLatencySeconds) + kSlackMs, error))
      return false;
    tried = loop.Recorded().iq.size();
    const std::vector<double> rec = Interleaved(loop.Recorded());
    if (!loop.RunBeside([&] { m = measure::MeasureLoop(s, rec.data(), rec.size() / 2, limits); },
                        error))
      return false;
    if (m.ok) return true;
    if (tried >= last) {
      error = m.error;
      return false;
    }
  }
}

// The first frame at or after from that is louder than the loop's quiet; none: the end.
std::size_t Onset(const measure::IqBlock& rec, std::size_t from) {
  for (std::size_t i = from; i < rec.iq.size(); ++i)
    if (std::abs(rec.iq[i]) > kQuiet) return i;
  return rec.iq.size();
}

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Why the check's tones were broken or not where the frames counted since the stimulus put
// them. A stretch the recording lost on its way in, or a gap in the output, is this side's or the
// machine's, and is said where it was counted (the check's positions count on every frame);
// only without one is it the loop's (uncounted).
std::string CheckFault(const LiveLoop& loop, const char* happened, const char* uncounted) {
  std::string why;
  if (const std::uint64_t lost = loop.FramesLost(); lost > 0)
    why = "the recording lost " + std::to_string(lost) + " frames on its way in";
  if (const std::uint64_t dry = loop.OutputUnderruns(); dry > 0)
    why += (why.empty() ? "the output ran dry " : " and the output ran dry ") +
           std::to_string(dry) + (dry == 1 ? " time" : " times");
  if (why.empty()) return uncounted;
  return std::string(happened) + ": " + why +
         " (the sound server or this machine fell behind); run it again on a less busy machine";
}

// Plays the check clip and finds where it arrives: after the silence that follows the stimulus,
// about where the stimulus's own position and clock put it (the loop's latency may have moved a
// little since). The recording's frame of its start, or false with error.
bool PlayCheck(LiveLoop& loop, const measure::LoopStimulus& s, const measure::LoopMeasurement& m,
               const std::vector<std::uint8_t>& clip, std::size_t clipFrames, std::size_t& start,
               std::string& error) {
  const std::uint64_t stimulusStart = loop.Playing().ClipStart();
  loop.Play(clip);
  const int clipMs = static_cast<int>(1000 * clipFrames / s.rate);
  if (!loop.RunUntil([&] { return loop.Playing().Finished(); }, clipMs + kSlackMs, error))
    return false;
  const double ratio = 1.0 + m.clockPpm * 1e-6;
  const auto recordedAt = [&](std::uint64_t played) {
    return static_cast<std::size_t>(m.latencySeconds * s.rate +
                                    static_cast<double>(played - stimulusStart) * ratio);
  };
  const std::size_t expected = recordedAt(loop.Playing().ClipStart());
  const std::size_t from = std::max(recordedAt(stimulusStart + s.totalFrames),
                                    expected - std::min<std::size_t>(expected, s.rate / 2));
  const auto length = static_cast<std::size_t>(static_cast<double>(clipFrames) * ratio);
  const auto in = [&] {
    const std::size_t at = Onset(loop.Recorded(), from);
    return at < loop.Recorded().iq.size() && loop.Recorded().iq.size() >= at + length + s.rate / 20;
  };
  if (!loop.RunUntil(in, static_cast<int>(1000 * kMaxLatencySeconds) + clipMs + kSlackMs, error)) {
    error = CheckFault(loop, "the check tones did not come back",
                       "the check tones did not come back through the loop");
    return false;
  }
  start = Onset(loop.Recorded(), from);
  return true;
}

// Plays the check clip and reads every tone's image before and after from the recording. A
// section whose tones come back much weaker than the first's was not where it should be, and one
// that drops out somewhere lost frames on the way: either way the loop lost or repeated frames.
bool Check(LiveLoop& loop, const measure::LoopStimulus& s, const measure::LoopMeasurement& m,
           const measure::CalibrationProfile& p, dsp::SampleFormat format, LiveCheck& out,
           std::string& error) {
  const std::vector<double> freqs = measure::CheckFrequencies(s);
  const auto section = static_cast<std::size_t>(kSectionSeconds * s.rate);
  std::vector<std::uint8_t> clip;
  if (!loop.RunBeside(
          [&] { clip = CheckClip(s.rate, format, freqs, measure::CorrectionFrom(p), section); },
          error))
    return false;
  std::size_t start = 0;
  if (!PlayCheck(loop, s, m, clip, kCheckSections.size() * section, start, error)) return false;
  const double ratio = 1.0 + m.clockPpm * 1e-6;
  const auto n = static_cast<std::size_t>(kReadSeconds * s.rate);
  std::vector<double> images[kCheckSections.size()];
  double firstLevel = 0;
  for (std::size_t j = 0; j < kCheckSections.size(); ++j) {
    const std::size_t from =
        start + static_cast<std::size_t>(
                    (static_cast<double>(j * section) + kReadFromSeconds * s.rate) * ratio);
    std::vector<double> level;
    images[j] = measure::CheckImagesDbc(loop.Recorded().iq.data() + from, n, s.rate, freqs,
                                        kCheckSections[j].sign, m.clockPpm, &level);
    if (j == 0) firstLevel = Median(level);
    if (std::abs(Median(level) - firstLevel) > kLevelSpreadDb ||
        measure::DropsOut(loop.Recorded().iq.data() + from, n, s.rate / 200)) {
      error = CheckFault(loop, "the check tones came back broken",
                         "the loop lost or repeated frames during the check tones");
      return false;
    }
  }
  // Rising frequency: the -f side (sections 1 and 3) from its far end, then the +f side.
  for (std::size_t i = freqs.size(); i-- > 0;) {
    out.freqHz.push_back(-freqs[i]);
    out.beforeDbc.push_back(images[1][i]);
    out.afterDbc.push_back(images[3][i]);
  }
  for (std::size_t i = 0; i < freqs.size(); ++i) {
    out.freqHz.push_back(freqs[i]);
    out.beforeDbc.push_back(images[0][i]);
    out.afterDbc.push_back(images[2][i]);
  }
  return true;
}

}  // namespace

bool RunLive(const LiveRequest& request, LiveObserver& observer, LiveResult& result,
             std::string& error) {
  const Clock::time_point started = Clock::now();
  observer.Stage(LiveStage::kConnecting);
  LiveLoop loop(observer);
  const bool done = [&] {
    if (!loop.Connect(request.output, request.input, request.rate, error)) return false;
    result.rate = loop.Rate();
    const measure::LoopStimulus s = measure::PlanLoopStimulus(result.rate, request.levelDbfs);
    std::vector<double> samples = measure::RenderLoopStimulus(s);
    if (const int bits = StimulusDitherBits(request.format); bits > 0)
      measure::DitherToBits(samples, bits);
    const std::vector<std::uint8_t> stimulus = EncodeFrames(samples, request.format);
    if (!loop.Start(request.format, error)) return false;
    observer.Stage(LiveStage::kStimulus);
    loop.Play(stimulus);
    measure::LoopLimits limits;
    limits.targetDbc = request.targetDbc;
    limits.resampledAt = loop.ResampledAt();
    if (!FitWhenIn(loop, s, limits, result.measurement, error)) return false;
    result.profile = measure::ProfileFrom(result.measurement, result.rate, request.output,
                                          request.input, NowUtc());
    if (const std::string e = measure::CheckProfile(result.profile); !e.empty()) {
      error = "The measurement makes no valid profile: " + e;
      return false;
    }
    error = observer.Fitted(result.profile);
    if (!error.empty()) return false;
    result.check.secondsToProfile = std::chrono::duration<double>(Clock::now() - started).count();
    observer.Stage(LiveStage::kCheck);
    return Check(loop, s, result.measurement, result.profile, request.format, result.check, error);
  }();
  result.cancelled = !done && loop.Cancelled();
  return done;
}

}  // namespace iqtone::calibrate
