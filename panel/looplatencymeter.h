// The loop's latency for the bench's readouts: the frames the bench generated (its tap) and what
// the input recorded, each with the moments their stretches were handed over, measured by
// iqtone::measure::MeasureLoopLatency; what one reading tells the next is kept here: the latency
// known (the prior that picks among a periodic signal's repeated matches) and the change marked
// last (used once, to resolve them when nothing is known yet).
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/framering.h"
#include "dsp/framestamps.h"
#include "dsp/sampleformat.h"
#include "measure/iq_block.h"

namespace iqtone::measure {
class FftPlan;
}

class LoopLatencyMeter {
 public:
  // The longest loop looked for, and the recorded frames matched at a time.
  static constexpr double kMaxSeconds = 1.0;
  static constexpr std::size_t kWindow = 8192;
  // Stretches of the recording since its last gap that its timing is read from, at least.
  static constexpr std::size_t kMinStamps = 8;
  // How long after a loop of kMaxSeconds a marked change is still tried.
  static constexpr double kMarkTriedSeconds = 3.0;

  LoopLatencyMeter();
  ~LoopLatencyMeter();

  struct Streams {
    const iqtone::dsp::FrameRing* generated = nullptr;  // pushed with stamps
    iqtone::dsp::SampleFormat generatedFormat = iqtone::dsp::SampleFormat::kS16;
    const iqtone::dsp::FrameRing* recorded = nullptr;
    iqtone::dsp::SampleFormat recordedFormat = iqtone::dsp::SampleFormat::kF32;
    std::vector<iqtone::dsp::FrameStamp> recordedStamps;  // numbered as recorded numbers them
    // The first recorded frame after the last frames missing from the recording (0: none).
    std::uint64_t recordedGap = 0;
    std::int32_t rate = 48000;     // both streams'
    double recordingClockPpm = 0;  // the recording's clock against the generator's, if known
  };
  // The latency now, in seconds; empty while it is not known.
  std::optional<double> Measure(const Streams& s);
  // Another loop from now on (a new input, a new layout): nothing known carries over.
  void Forget();

 private:
  bool Copy(const iqtone::dsp::FrameRing& ring, iqtone::dsp::SampleFormat format,
            std::size_t frames, iqtone::measure::IqBlock& block, std::uint64_t& first);

  std::unique_ptr<iqtone::measure::FftPlan> plan_;
  std::optional<std::int64_t> prior_;  // the match known, as LatencyReading::lag
  std::optional<std::uint64_t> markUsed_;
  std::uint64_t gapSeen_ = 0;
  std::vector<iqtone::dsp::FrameStamp> stamps_;
  std::vector<iqtone::dsp::FrameStamp> recordedStamps_;
  std::vector<std::uint8_t> bytes_;
  iqtone::measure::IqBlock generated_;
  iqtone::measure::IqBlock recorded_;
};
