#include "engine/benchstream.h"

#include <algorithm>
#include <cstring>

#include "dsp/crossfade.h"
#include "dsp/framering.h"
#include "engine/streamsource.h"

namespace iqtone::engine {

// The synthesizers, formats and rings the streams are made of.
using namespace dsp;

namespace {

constexpr std::size_t kMaxBytesPerFrame = 8;

}  // namespace

BenchStream::BenchStream(FrameRing* tap)
    : synth_(PreciseSettings{}),
      tap_(tap),
      scratch_(StreamSource::FadeFrames(kPreciseRates[7]) * kMaxBytesPerFrame) {}

void BenchStream::Prime(const PreciseSettings& s) {
  synth_.Update(s);
  synth_.Reset();
  // Whatever an earlier session left in the mailbox is older than s.
  mailbox_.Publish(s);
  fade_ = Fade::kNone;
}

void BenchStream::takeOver(bool fromQueue) noexcept {
  // Where the stream begins, and each change below, is a moment a loop's recording can be timed
  // by even when the stream is periodic.
  if (tap_ != nullptr) tap_->Mark();
  fade_ = fromQueue ? Fade::kInFromQueue : Fade::kInFromSilence;
  fadeTotal_ = StreamSource::FadeFrames(synth_.Settings().rate);
  fadeDone_ = 0;
}

void BenchStream::handBack() noexcept {
  fade_ = Fade::kOut;
  fadeTotal_ = StreamSource::FadeFrames(synth_.Settings().rate);
  fadeDone_ = 0;
}

bool BenchStream::needsQueue() const noexcept {
  return fade_ == Fade::kInFromQueue || fade_ == Fade::kOut;
}

void BenchStream::FadeIn(std::uint8_t* out, std::size_t frames, bool fromQueue) noexcept {
  const std::size_t bpf = static_cast<std::size_t>(synth_.BytesPerFrame());
  const std::size_t n = std::min(frames, fadeTotal_ - fadeDone_);
  if (fromQueue) {
    std::memcpy(scratch_.data(), out, n * bpf);
  } else {
    std::memset(scratch_.data(), 0, n * bpf);
  }
  synth_.Fill(out, frames);
  Crossfade(out, scratch_.data(), n, fadeDone_, fadeTotal_, synth_.Settings().format);
  fadeDone_ += n;
  if (fadeDone_ >= fadeTotal_) fade_ = Fade::kNone;
}

void BenchStream::FadeOut(std::uint8_t* out, std::size_t frames) noexcept {
  const std::size_t n = std::min(frames, fadeTotal_ - fadeDone_);
  synth_.Fill(scratch_.data(), n);
  Crossfade(out, scratch_.data(), n, fadeDone_, fadeTotal_, synth_.Settings().format);
  fadeDone_ += n;
  if (fadeDone_ >= fadeTotal_) fade_ = Fade::kDone;
}

void BenchStream::pull(std::uint8_t* out, std::size_t frames) noexcept {
  if (PreciseSettings* s = mailbox_.Take()) {
    // A layout is set by Prime alone, while nothing pulls: the frames asked for are in it.
    if (s->rate == synth_.Settings().rate && s->format == synth_.Settings().format) {
      synth_.Exchange(*s);
      if (tap_ != nullptr) tap_->Mark();
    }
  }
  switch (fade_) {
    case Fade::kNone:
      synth_.Fill(out, frames);
      break;
    case Fade::kInFromSilence:
    case Fade::kInFromQueue:
      FadeIn(out, frames, fade_ == Fade::kInFromQueue);
      break;
    case Fade::kOut:
      FadeOut(out, frames);
      break;
    case Fade::kDone:
      break;  // the queue's frames, as they are
  }
  clipped_.fetch_add(synth_.TakeClippedSamples(), std::memory_order_relaxed);
  if (tap_ != nullptr) tap_->Push(out, frames);
}

}  // namespace iqtone::engine
