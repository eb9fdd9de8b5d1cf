#include "remote/inputmeter.h"

#include <algorithm>
#include <cmath>

#include "audio/inputsession.h"

InputMeter::InputMeter(InputSession* input, std::function<double()> unplayedSeconds)
    : input_(input), unplayedSeconds_(std::move(unplayedSeconds)), freshAt_(Clock::now()) {}

InputMeter::~InputMeter() = default;

void InputMeter::Changed() {
  const double wait = (unplayedSeconds_ ? unplayedSeconds_() : 0.0) + kLoopSeconds;
  freshAt_ = Clock::now() + std::chrono::microseconds(std::llround(wait * 1e6));
  last_.reset();
}

std::optional<iqtone::measure::Report> InputMeter::Fresh() {
  input_->Drain();
  const Clock::time_point now = Clock::now();
  if (!input_->Recording() || now < freshAt_) return std::nullopt;
  const iqtone::dsp::FrameRing& ring = input_->Frames();
  const std::uint64_t written = ring.Written();
  if (last_ && lastWritten_ == written && lastRestarts_ == input_->Restarts()) return last_;
  // The newest frame was recorded about now, the ones before it one frame apart: those recorded
  // since freshAt_ are fresh (all of them when the recording began after it).
  const std::int32_t rate = input_->Rate();
  const double since = std::chrono::duration<double>(now - freshAt_).count();
  // Nor may a reading span frames the server or the queue lost: only those after the last gap.
  const std::uint64_t gap = std::min(input_->LastGap(), written);
  const auto fresh =
      std::min<std::uint64_t>(written - gap, static_cast<std::uint64_t>(since * rate));
  if (fresh < kFrames) return std::nullopt;
  iqtone::measure::Analyzer* analyzer = analyzers_.For(rate);
  if (analyzer == nullptr) return std::nullopt;
  bytes_.resize(kFrames * static_cast<std::size_t>(ring.BytesPerFrame()));
  if (!ring.Latest(kFrames, bytes_.data())) return std::nullopt;
  last_ = analyzer->Analyze(bytes_.data(), kFrames, InputSession::kFormat, false);
  lastWritten_ = written;
  lastRestarts_ = input_->Restarts();
  return last_;
}
