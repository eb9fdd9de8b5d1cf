/*
 * Fills buffers from the classic or the precise synthesizer and blends the two when the stream is
 * switched. A switch only sets the mode, the synthesizer and the fade state; the following fills
 * make the old stream in scratch_, mix it in and count the fade down. Clip counts are moved to
 * clipped_ before a synthesizer is dropped, so none are lost. Nothing here takes a lock, and after
 * PlayElsewhere there is no synthesizer until a Use call makes one or goes back to the classic
 * stream.
 */
#include "engine/streamsource.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/crossfade.h"
#include "dsp/framering.h"
#include "dsp/synth.h"

namespace iqtone::engine {

// The synthesizers, formats and rings the streams are made of.
using namespace dsp;

namespace {

// Long enough to be heard as a smooth change, short enough to feel instant.
constexpr double kFadeSeconds = 0.005;
constexpr std::size_t kMaxBytesPerFrame = 8;

}  // namespace

// Sized once, and Fill does not check it: no rate played may be higher than kPreciseRates[7], nor
// a frame larger than kMaxBytesPerFrame.
StreamSource::StreamSource() : scratch_(FadeFrames(kPreciseRates[7]) * kMaxBytesPerFrame) {}

StreamSource::~StreamSource() = default;

// At 48000 frames/s this is 0.005 * 48000 = 240 frames.
std::size_t StreamSource::FadeFrames(std::int32_t rate) {
  return static_cast<std::size_t>(std::lround(kFadeSeconds * rate));
}

std::int32_t StreamSource::Rate() const { return precise_ ? settings_.rate : kClassicRate; }

SampleFormat StreamSource::Format() const { return precise_ ? settings_.format : kClassicFormat; }

int StreamSource::BytesPerFrame() const { return 2 * BytesPerSample(Format()); }

void StreamSource::SetTap(FrameRing* ring) {
  tap_ = ring;
  if (tap_ != nullptr) tap_->Restart(BytesPerFrame());
}

// Call it once the new mode and settings are in place: the tap's frame size and the fade's length
// are read from them.
void StreamSource::StartFade(From from, bool sameLayout) {
  if (!sameLayout && tap_ != nullptr) tap_->Restart(BytesPerFrame());
  if (!filledAny_) {
    fadeLeft_ = 0;
    return;
  }
  fadeFrom_ = sameLayout ? from : From::kSilence;
  fadeTotal_ = FadeFrames(Rate());
  fadeLeft_ = fadeTotal_;
}

void StreamSource::PlayElsewhere(const PreciseSettings& s) {
  const PreciseSettings held = HeldToLimits(s);
  // Compared before settings_ and precise_ change, because Rate() and Format() read both.
  const bool sameLayout = held.rate == Rate() && held.format == Format();
  if (synth_) clipped_ += synth_->TakeClippedSamples();
  synth_.reset();
  settings_ = held;
  precise_ = true;
  elsewhere_ = true;
  fadeLeft_ = 0;
  if (!sameLayout && tap_ != nullptr) tap_->Restart(BytesPerFrame());
}

void StreamSource::ComeBack(bool sameLayout) {
  elsewhere_ = false;
  if (sameLayout) {
    fadeLeft_ = 0;
  } else {
    StartFade(From::kSilence, false);
  }
}

void StreamSource::UseClassic() {
  if (!precise_) return;
  const bool sameLayout = settings_.rate == kClassicRate && settings_.format == kClassicFormat;
  if (synth_) clipped_ += synth_->TakeClippedSamples();
  precise_ = false;
  if (elsewhere_) {
    ComeBack(sameLayout);
    return;
  }
  StartFade(From::kPrecise, sameLayout);
  // The precise stream is still needed while it fades out.
  if (fadeLeft_ == 0 || fadeFrom_ != From::kPrecise) synth_.reset();
}

void StreamSource::UsePrecise(const PreciseSettings& s) {
  if (elsewhere_) {
    const PreciseSettings held = HeldToLimits(s);
    const bool sameLayout = held.rate == settings_.rate && held.format == settings_.format;
    settings_ = held;
    synth_ = std::make_unique<PreciseSynth>(held);
    ComeBack(sameLayout);
    return;
  }
  if (precise_ && synth_ && s.rate == settings_.rate && s.format == settings_.format) {
    settings_ = s;
    synth_->Update(s);
    return;
  }
  const std::int32_t oldRate = Rate();
  const SampleFormat oldFormat = Format();
  // Has to be read before precise_ is set below.
  const From from = precise_ ? From::kPrecise : From::kClassic;
  if (synth_) clipped_ += synth_->TakeClippedSamples();
  // A precise stream of another layout cannot be mixed into the new one: it is dropped, and the
  // new stream fades in from silence.
  synth_.reset();
  settings_ = s;
  precise_ = true;
  synth_ = std::make_unique<PreciseSynth>(s);
  // Rate(), Format() and the fade's length must follow the settings the synthesizer really uses,
  // so they are read back from it.
  settings_ = synth_->Settings();
  StartFade(from, oldRate == settings_.rate && oldFormat == settings_.format);
}

std::uint64_t StreamSource::TakeClippedSamples() {
  std::uint64_t n = clipped_;
  clipped_ = 0;
  if (synth_) n += synth_->TakeClippedSamples();
  return n;
}

void StreamSource::FillOld(std::uint8_t* out, std::size_t frames) {
  switch (fadeFrom_) {
    case From::kSilence:
      std::memset(out, 0, frames * static_cast<std::size_t>(BytesPerFrame()));
      break;
    case From::kClassic: {
      // The classic stream is faded only into its own layout, where a frame is two 2-byte samples.
      std::int32_t size = static_cast<std::int32_t>(frames * 4);
      FillTwoToneBuffer(out, size);
      break;
    }
    case From::kPrecise:
      synth_->Fill(out, frames);
      break;
  }
}

void StreamSource::Mix(std::uint8_t* out, const std::uint8_t* old, std::size_t frames) {
  // The position carries on across buffers: if 100 frames of a 240-frame fade are done, fadeLeft_
  // is 140 and mixing resumes at 100. Fill therefore lowers fadeLeft_ only after mixing.
  Crossfade(out, old, frames, fadeTotal_ - fadeLeft_, fadeTotal_, Format());
}

bool StreamSource::Fill(std::uint8_t* Buffer, std::int32_t& Size) {
  const std::size_t bpf = static_cast<std::size_t>(BytesPerFrame());
  // A partial frame is dropped: 4003 bytes of 4-byte frames give 1000 frames. A size of zero or
  // less gives none.
  const std::size_t frames = Size > 0 ? static_cast<std::size_t>(Size) / bpf : 0;
  filledAny_ = true;
  if (precise_) {
    // A fading classic stream must take its frames first: the precise one is made after it.
    std::size_t n = std::min(frames, fadeLeft_);
    if (n > 0) FillOld(scratch_.data(), n);
    synth_->Fill(Buffer, frames);
    if (n > 0) Mix(Buffer, scratch_.data(), n);
    fadeLeft_ -= n;
    Size = static_cast<std::int32_t>(frames * bpf);
  } else {
    const std::size_t n = std::min(frames, fadeLeft_);
    if (n > 0) FillOld(scratch_.data(), n);
    FillTwoToneBuffer(Buffer, Size);
    if (n > 0) Mix(Buffer, scratch_.data(), n);
    fadeLeft_ -= n;
    // The precise synthesizer was kept only for its fade-out; the samples it clipped meanwhile are
    // counted before it goes.
    if (fadeLeft_ == 0 && fadeFrom_ == From::kPrecise && synth_) {
      clipped_ += synth_->TakeClippedSamples();
      synth_.reset();
    }
  }
  // Written after the mixing, so the tap gets the crossfaded frames.
  if (tap_ != nullptr) tap_->Write(Buffer, frames);
  return true;
}

}  // namespace iqtone::engine
