// The measurements a client asks for: the measurement module's report on the newest frames of
// the generated stream (those the test bench's readouts measure), taken only from frames that
// were all generated after the last change of the settings, so no reading is stale.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/precise.h"
#include "measure/analyzer.h"

namespace iqtone::dsp {
class FrameRing;
}

class RemoteMeter {
 public:
  // The same stretch as the bench's readouts: 0.34 s at 48000 frames/s.
  static constexpr std::size_t kFrames = 16384;

  explicit RemoteMeter(const iqtone::dsp::FrameRing* ring);
  ~RemoteMeter();

  // The settings changed now (their frames start after those generated so far, once the
  // stream's crossfade and ramps are over); layoutChanged: the ring was restarted as well.
  void SettingsChanged(std::int32_t rate, iqtone::dsp::SampleFormat format, bool layoutChanged);
  // A report on fresh frames; empty while there are not enough of them yet.
  std::optional<iqtone::measure::Report> Fresh();
  std::int32_t Rate() const { return rate_; }
  iqtone::dsp::SampleFormat Format() const { return format_; }

 private:
  const iqtone::dsp::FrameRing* ring_;
  std::int32_t rate_ = 48000;
  iqtone::dsp::SampleFormat format_ = iqtone::dsp::SampleFormat::kS16;
  std::uint64_t freshFrom_ = 0;  // the first frame count of the ring that is fresh
  std::unique_ptr<iqtone::measure::Analyzer> analyzer_;
  std::vector<std::uint8_t> bytes_;
  // The last report and the ring's count it was made at: queries in a row share it.
  std::optional<iqtone::measure::Report> last_;
  std::uint64_t lastWritten_ = 0;
};
