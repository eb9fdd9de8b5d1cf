/*
 * Measures the newest frames of the generated stream that have already been played, and only once
 * all of them postdate the last change. A change arrives through SettingsChanged, or is found by
 * Notice comparing fingerprints at the start of Fresh; either way freshFrom_ moves ahead and the
 * kept report is dropped. Fresh returns nothing until enough frames have been played, so a caller
 * asks again later.
 */
#include "remote/meter.h"

#include <algorithm>
#include <cmath>

#include "dsp/framering.h"
#include "dsp/synth.h"
#include "engine/streamsource.h"

namespace {

// The precise stream ramps a change over 5 ms; a switch crossfades over a few milliseconds.
constexpr double kSettleSeconds = 0.01;

}  // namespace

RemoteMeter::RemoteMeter(const iqtone::dsp::FrameRing* ring,
                         const iqtone::engine::StreamSource* source,
                         std::function<std::uint64_t()> unplayed)
    : ring_(ring), source_(source), unplayed_(std::move(unplayed)), seen_(Fingerprint()) {}

// Flattens the settings to numbers so that one comparison finds a change nobody announced; a
// setting without an entry here changes unseen by Notice.
std::vector<double> RemoteMeter::Fingerprint() const {
  const iqtone::dsp::PreciseSettings& p = source_->PreciseSettingsInUse();
  return {static_cast<double>(source_->Precise()),
          static_cast<double>(p.rate),
          static_cast<double>(p.format),
          static_cast<double>(p.tone1.on),
          p.tone1.freqHz,
          p.tone1.levelDbfs,
          static_cast<double>(p.tone2.on),
          p.tone2.freqHz,
          p.tone2.levelDbfs,
          p.delayUs,
          p.gainDb,
          p.phaseDeg,
          static_cast<double>(p.swap),
          static_cast<double>(p.dither),
          static_cast<double>(toneState.freq1),
          static_cast<double>(toneState.ampl1),
          static_cast<double>(toneState.freq2),
          static_cast<double>(toneState.ampl2)};
}

RemoteMeter::~RemoteMeter() = default;

void RemoteMeter::SettingsChanged(std::int32_t rate, iqtone::dsp::SampleFormat format,
                                  bool layoutChanged) {
  rate_ = rate;
  analyzers_.For(rate);  // started now, to be ready when asked
  format_ = format;
  const auto settle = static_cast<std::uint64_t>(std::lround(kSettleSeconds * rate)) +
                      iqtone::engine::StreamSource::FadeFrames(rate);
  // A restarted ring counts from zero again; otherwise the frames already written belong to the
  // old settings. At 48000 frames/s the settling time alone is 480 frames, with the crossfade
  // added to it.
  freshFrom_ = (layoutChanged ? 0 : ring_->Written()) + settle;
  last_.reset();
  seen_ = Fingerprint();
  ++changes_;
}

void RemoteMeter::Notice() {
  if (Fingerprint() != seen_) SettingsChanged(source_->Rate(), source_->Format(), false);
}

std::optional<iqtone::measure::Report> RemoteMeter::Fresh() {
  Notice();
  const std::uint64_t written = ring_->Written();
  // Capped at what was written, so the unsigned subtraction below cannot wrap.
  const std::uint64_t unplayed = std::min(written, unplayed_());
  if (written - unplayed < freshFrom_ + kFrames) return std::nullopt;
  const std::uint64_t played = written - unplayed;
  if (last_ && lastPlayed_ == played) return last_;
  // The newest frames played are the oldest of those copied; the rest are still queued.
  const std::size_t count = kFrames + unplayed;
  iqtone::measure::Analyzer* analyzer = analyzers_.For(rate_);
  // A long output queue can push the played frames out of the ring. With 4800 unplayed, 21184
  // frames must fit, of which the first 16384 are analyzed.
  if (analyzer == nullptr || count > ring_->Capacity()) return std::nullopt;
  bytes_.resize(count * static_cast<std::size_t>(ring_->BytesPerFrame()));
  if (!ring_->Latest(count, bytes_.data())) return std::nullopt;
  last_ = analyzer->Analyze(bytes_.data(), kFrames, format_, false);
  lastPlayed_ = played;
  return last_;
}
