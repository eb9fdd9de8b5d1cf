#include "engine/generatorcontrol.h"

#include <cmath>
#include <cstring>

#include "audio/AudioIO.h"
#include "audio/directoutput.h"
#include "audio/startheld.h"
#include "dsp/synth.h"

using iqtone::dsp::PreciseSettings;
using iqtone::dsp::SampleFormat;

namespace {

// The classic stream's buffers: 22000 bytes of 16-bit stereo at 48000 frames/s.
constexpr double kBufferSeconds = 5500.0 / 48000.0;
// Room for the bench's display: a little over a second at the highest rate.
constexpr std::size_t kTapFrames = 1 << 19;

std::uint16_t BitsOf(SampleFormat f) {
  return static_cast<std::uint16_t>(8 * iqtone::dsp::BytesPerSample(f));
}

}  // namespace

TGeneratorControl::TGeneratorControl(TAudioOut** ownerRef, QObject* parent)
    : QObject(parent), ownerRef_(ownerRef), tap_(kTapFrames, 8), benchStream_(&tap_) {
  source_.SetTap(&tap_);
}

PreciseSettings TGeneratorControl::ClassicAsPrecise(std::int32_t delayPosition) {
  PreciseSettings s;
  s.rate = iqtone::engine::kClassicRate;
  s.format = iqtone::engine::kClassicFormat;
  s.tone1 = {true, static_cast<double>(toneState.freq1),
             iqtone::dsp::PercentToDbfs(toneState.ampl1)};
  s.tone2 = {true, static_cast<double>(toneState.freq2),
             iqtone::dsp::PercentToDbfs(toneState.ampl2)};
  s.delayUs = delayPosition / 10.0;
  return s;
}

std::int32_t TGeneratorControl::BufferBytes(std::int32_t rate, SampleFormat format) {
  const auto frames = static_cast<std::int32_t>(std::lround(kBufferSeconds * rate));
  return frames * 2 * iqtone::dsp::BytesPerSample(format);
}

void TGeneratorControl::SetClassicPrecise(bool on, std::int32_t delayPosition) {
  classicPrecise_ = on;
  if (!bench_) PlayWindowSettings(delayPosition);
}

void TGeneratorControl::ClassicChanged(std::int32_t delayPosition) {
  if (!bench_ && classicPrecise_) PlayPrecise(ClassicAsPrecise(delayPosition));
}

bool TGeneratorControl::Fill(std::uint8_t* Buffer, std::int32_t& Size) {
  if (direct_) {
    // Never played: the device takes the bench's frames from its source. Silence, in case a
    // hand-over reaches into it.
    if (Size > 0) std::memset(Buffer, 0, static_cast<std::size_t>(Size));
    return true;
  }
  if (tapWaits_ && (directOutput_ == nullptr || !directOutput_->directSourceBusy())) {
    tapWaits_ = false;
    source_.SetTap(&tap_);
  }
  return source_.Fill(Buffer, Size);
}

std::uint64_t TGeneratorControl::TakeClippedSamples() {
  return source_.TakeClippedSamples() + benchStream_.TakeClippedSamples();
}

void TGeneratorControl::BenchTakes(const PreciseSettings& s) {
  bench_ = true;
  if (!PlayDirect(s)) PlayPrecise(s);
}

void TGeneratorControl::BenchReleases(std::int32_t delayPosition) {
  if (!bench_) return;
  bench_ = false;
  if (direct_) {
    direct_ = false;
    // The device fades the bench's stream into the first buffer written from now on.
    directOutput_->setDirectSource(nullptr);
    tapWaits_ = true;
  }
  PlayWindowSettings(delayPosition);
}

bool TGeneratorControl::PlayDirect(const PreciseSettings& s) {
  if (directOutput_ == nullptr) return false;
  const PreciseSettings held = iqtone::dsp::HeldToLimits(s);
  const bool sameLayout = held.rate == source_.Rate() && held.format == source_.Format();
  if (direct_ && sameLayout) {
    benchStream_.Publish(held);
    source_.PlayElsewhere(held);
  } else {
    TakeOverDirect(held, sameLayout);
  }
  return true;
}

void TGeneratorControl::TakeOverDirect(const PreciseSettings& s, bool sameLayout) {
  iqtone::audio::DirectOutput* device = directOutput_;
  if (sameLayout) {
    // Taken over in the stream as it plays. A device still fading out the last session's
    // stream goes on with it where it is.
    source_.SetTap(nullptr);
    if (device->directSourceBusy()) {
      benchStream_.Publish(s);
    } else {
      tap_.Restart(source_.BytesPerFrame());
      benchStream_.Prime(s);
    }
    tapWaits_ = false;
    source_.PlayElsewhere(s);
    direct_ = true;
    device->setDirectSource(&benchStream_);
    return;
  }
  // A new layout: closed, the device pulls nothing, so the stream starts afresh in it.
  const bool playing = CloseForNewLayout();
  source_.SetTap(nullptr);
  tapWaits_ = false;
  source_.PlayElsewhere(s);
  tap_.Restart(source_.BytesPerFrame());
  benchStream_.Prime(s);
  direct_ = true;
  device->setDirectSource(&benchStream_);
  OpenInLayout(playing);
}

void TGeneratorControl::PlayWindowSettings(std::int32_t delayPosition) {
  if (classicPrecise_) {
    PlayPrecise(ClassicAsPrecise(delayPosition));
  } else {
    PlayClassicStream();
  }
}

void TGeneratorControl::PlayPrecise(const PreciseSettings& s) {
  const std::int32_t rate = source_.Rate();
  const SampleFormat format = source_.Format();
  source_.UsePrecise(s);
  if (source_.Rate() != rate || source_.Format() != format) Reopen();
}

void TGeneratorControl::PlayClassicStream() {
  const std::int32_t rate = source_.Rate();
  const SampleFormat format = source_.Format();
  source_.UseClassic();
  if (source_.Rate() != rate || source_.Format() != format) Reopen();
}

void TGeneratorControl::Reopen() { OpenInLayout(CloseForNewLayout()); }

bool TGeneratorControl::CloseForNewLayout() {
  TAudioOut* a = *ownerRef_;
  const bool playing = a->DeviceOpen();
  // The queued buffers hold the old layout: they go, and the device is opened anew at once.
  if (playing) a->StopNow();
  return playing;
}

void TGeneratorControl::OpenInLayout(bool playing) {
  TAudioOut* a = *ownerRef_;
  const SampleFormat format = source_.Format();
  a->setFrameRate(source_.Rate());
  if (format == SampleFormat::kF32) {
    a->setFloatSamples(true);
  } else {
    a->setQuantization(BitsOf(format));
  }
  a->setBufferSize(BufferBytes(source_.Rate(), format));
  emit layoutChanged(source_.Rate(), format);
  if (playing) iqtone::audio::StartHeld(ownerRef_);
}
