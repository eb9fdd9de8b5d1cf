#include "calibrate/live.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "calibrate/clips.h"
#include "calibrate/files.h"
#include "calibrate/liveloop.h"
#include "calibrate/outputs.h"
#include "calibrate/report.h"
#include "measure/checktones.h"
#include "measure/loopprofile.h"
#include "measure/loopresponse.h"
#include "measure/loopstimulus.h"

namespace iqtone::calibrate {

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

// One line on a terminal saying what is going on; nothing when standard error is not one.
class Status {
 public:
  Status() : terminal_(::isatty(STDERR_FILENO) == 1) {}
  ~Status() { Say(""); }
  void Say(const char* what) {
    if (!terminal_) return;
    std::fprintf(stderr, "\r%s\x1b[K", what);
    std::fflush(stderr);
  }

 private:
  bool terminal_;
};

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
    m = measure::MeasureLoop(s, rec.data(), rec.size() / 2, limits);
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

// Plays the check clip and finds where it arrives: after the silence that follows the stimulus,
// about where the stimulus's own position and clock put it (the loop's latency may have moved a
// little since). The recording's frame of its start, or false with error.
bool PlayCheck(LiveLoop& loop, const measure::LoopStimulus& s, const measure::LoopMeasurement& m,
               const std::vector<std::uint8_t>& clip, std::size_t clipFrames, std::size_t& start,
               std::string& error) {
  const std::uint64_t stimulusStart = loop.Playing().ClipStart();
  loop.Play(&clip);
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
    error = "the check tones did not come back through the loop";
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
  const std::vector<std::uint8_t> clip =
      CheckClip(s.rate, format, freqs, measure::CorrectionFrom(p), section);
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
      error = "the loop lost or repeated frames during the check tones";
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

std::vector<PlotCurve> CheckCurves(const LiveCheck& c) {
  return {{"before correction", c.freqHz, c.beforeDbc}, {"after correction", c.freqHz, c.afterDbc}};
}

// Everything that needs the sound server: the profile fitted and written (noted in written),
// and the check. The streams and their event loop are gone when it returns, so the plot may
// make the application object it needs.
bool ThroughTheLoop(const Options& o, Status& status, measure::LoopMeasurement& m, LiveCheck& check,
                    std::vector<std::string>& written, std::int32_t& rate, std::string& error) {
  const Clock::time_point started = Clock::now();
  status.Say("Connecting to the sound server...");
  LiveLoop loop;
  if (!loop.Connect(o.output, o.input, o.rate, error)) return false;
  rate = loop.Rate();
  const dsp::SampleFormat format = o.formatGiven ? o.format : dsp::SampleFormat::kF32;
  const measure::LoopStimulus s = measure::PlanLoopStimulus(rate, o.levelDbfs);
  const std::vector<std::uint8_t> stimulus = EncodeFrames(measure::RenderLoopStimulus(s), format);
  if (!loop.Start(format, error)) return false;
  status.Say("Playing the stimulus and recording what comes back...");
  loop.Play(&stimulus);
  measure::LoopLimits limits;
  limits.targetDbc = o.targetDbc;
  if (!FitWhenIn(loop, s, limits, m, error)) return false;
  const measure::CalibrationProfile p = measure::ProfileFrom(m, rate, o.output, o.input, NowUtc());
  error = WriteTextFile(o.profile, measure::ProfileToJson(p));
  if (!error.empty()) return false;
  written.push_back(o.profile);
  check.secondsToProfile = std::chrono::duration<double>(Clock::now() - started).count();
  status.Say("Checking the correction with tones between the grid points...");
  return Check(loop, s, m, p, format, check, error);
}

}  // namespace

int CalibrateLive(const Options& o) {
  Status status;
  measure::LoopMeasurement m;
  LiveCheck check;
  std::vector<std::string> written;
  std::int32_t rate = 0;
  std::string error;
  const bool done = ThroughTheLoop(o, status, m, check, written, rate, error);
  status.Say("");
  if (!done) {
    RemoveAll(written);
    return Fail(error);
  }
  if (const std::string e = WriteCurveAndPlot(
          o, rate, CheckCsv(check), CheckCurves(check),
          "Image of a tone through the loop, " + o.output + " to " + o.input, written);
      !e.empty())
    return Fail(e);
  const std::string report =
      o.json ? JsonReport(m, rate, o.profile, &check) : TextReport(m, rate, o.profile, &check);
  std::fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace iqtone::calibrate
