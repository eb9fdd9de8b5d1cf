#include "panel/looplatencymeter.h"

#include <algorithm>
#include <cmath>

#include "measure/fftplan.h"
#include "measure/looplatency.h"

using iqtone::measure::LatencyInput;
using iqtone::measure::LatencyReading;

LoopLatencyMeter::LoopLatencyMeter() = default;
LoopLatencyMeter::~LoopLatencyMeter() = default;

void LoopLatencyMeter::Forget() {
  prior_.reset();
  markUsed_.reset();
}

bool LoopLatencyMeter::Copy(const iqtone::dsp::FrameRing& ring, iqtone::dsp::SampleFormat format,
                            std::size_t frames, iqtone::measure::IqBlock& block,
                            std::uint64_t& first) {
  bytes_.resize(frames * static_cast<std::size_t>(ring.BytesPerFrame()));
  std::uint64_t end = 0;
  if (!ring.Latest(frames, bytes_.data(), &end)) return false;
  first = end - frames;
  block.Clear();
  iqtone::measure::AppendFrames(bytes_.data(), frames, format, false, block);
  return true;
}

std::optional<double> LoopLatencyMeter::Measure(const Streams& s) {
  const double rate = s.rate;
  // Frames missing from the recording move every frame after them against the generated
  // stream: only what follows the last gap is measured, and nothing known before it holds.
  if (s.recordedGap != gapSeen_) {
    gapSeen_ = s.recordedGap;
    prior_.reset();
  }
  recordedStamps_.clear();
  for (const iqtone::dsp::FrameStamp& stamp : s.recordedStamps) {
    if (stamp.first >= s.recordedGap) recordedStamps_.push_back(stamp);
  }
  s.generated->Stamps(stamps_);
  const std::optional<double> gZero = iqtone::measure::FrameZeroSeconds(stamps_, rate);
  const std::optional<double> rZero = iqtone::measure::FrameZeroSeconds(recordedStamps_, rate);
  if (!gZero || !rZero || recordedStamps_.size() < kMinStamps) {
    Forget();
    return std::nullopt;
  }
  // Recorded frame m carries generated frame m + K for a loop of latency d - K / rate: the
  // generated frames a loop of 0 to kMaxSeconds puts under the newest recorded window.
  const double d = *rZero - *gZero;
  const auto gWritten = static_cast<double>(s.generated->Written());
  const auto rWritten = static_cast<double>(s.recorded->Written());
  const auto window = static_cast<double>(kWindow);
  double gFrom = rWritten - window + (d - kMaxSeconds) * rate;
  double rFrom = rWritten - window;
  // A change marked and not yet used: the stretches around it too, wherever a loop of up to
  // kMaxSeconds has it arrive.
  std::optional<std::uint64_t> mark = s.generated->LastMark();
  if (mark && mark == markUsed_) mark.reset();
  if (mark) {
    gFrom = std::min(gFrom, static_cast<double>(*mark) - window);
    rFrom = std::min(rFrom, static_cast<double>(*mark) - d * rate - window);
  }
  const auto capped = [&](double from, double written, const iqtone::dsp::FrameRing& ring) {
    return static_cast<std::size_t>(std::clamp(
        written - std::floor(from), 0.0, std::min(written, static_cast<double>(ring.Capacity()))));
  };
  const std::size_t ng = capped(gFrom, gWritten, *s.generated);
  const std::size_t nr =
      capped(std::max(rFrom, static_cast<double>(s.recordedGap)), rWritten, *s.recorded);
  LatencyInput in;
  if (nr < kWindow || ng < kWindow ||
      !Copy(*s.generated, s.generatedFormat, ng, generated_, in.gFirst) ||
      !Copy(*s.recorded, s.recordedFormat, nr, recorded_, in.rFirst))
    return std::nullopt;
  in.g = generated_.iq.data();
  in.ng = ng;
  in.r = recorded_.iq.data();
  in.nr = nr;
  in.rate = rate;
  in.gZeroSeconds = *gZero;
  in.rZeroSeconds = *rZero;
  in.maxSeconds = kMaxSeconds;
  in.window = kWindow;
  in.mark = mark;
  in.recordingClockPpm = s.recordingClockPpm;
  in.priorLag = prior_;
  const LatencyReading r = iqtone::measure::MeasureLoopLatency(in, plan_);
  // A mark is used once, or given up once every loop up to kMaxSeconds had it arrive and it
  // told nothing (or as it leaves the history).
  const double oldest =
      gWritten - std::min((kMaxSeconds + kMarkTriedSeconds) * rate,
                          static_cast<double>(s.generated->Capacity()) - 2 * window);
  if (r.by == LatencyReading::By::kMark || r.by == LatencyReading::By::kOnePeak ||
      (mark && static_cast<double>(*mark) < oldest))
    markUsed_ = mark;
  // Nothing that matches, or a prior that no match lies near: the loop is not the one known.
  prior_.reset();
  if (r.seconds) prior_ = r.lag;
  return r.seconds;
}
