/*
 * Decides what the generator plays: the window's settings, as the classic stream or as precise
 * tones, or the bench's settings while it holds the generator. Each change goes through
 * PlayPrecise or PlayClassicStream, which switch the source and call Reopen only when the rate or
 * sample format differs, so other changes leave the device running.
 */
#include "panel/generatorcontrol.h"

#include <cmath>

#include "audio/AudioIO.h"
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
    : QObject(parent), ownerRef_(ownerRef), tap_(kTapFrames, 8) {
  source_.SetTap(&tap_);
}

PreciseSettings TGeneratorControl::ClassicAsPrecise(std::int32_t delayPosition) {
  PreciseSettings s;
  s.rate = iqtone::dsp::kClassicRate;
  s.format = iqtone::dsp::kClassicFormat;
  s.tone1 = {true, static_cast<double>(toneState.freq1),
             iqtone::dsp::PercentToDbfs(toneState.ampl1)};
  s.tone2 = {true, static_cast<double>(toneState.freq2),
             iqtone::dsp::PercentToDbfs(toneState.ampl2)};
  // The position counts tenths of a microsecond: 25 is 2.5 µs.
  s.delayUs = delayPosition / 10.0;
  return s;
}

std::int32_t TGeneratorControl::BufferBytes(std::int32_t rate, SampleFormat format) {
  const auto frames = static_cast<std::int32_t>(std::lround(kBufferSeconds * rate));
  // Two channels per frame: 48000 frames/s at 16 bits gives 5500 * 2 * 2 = 22000 bytes. The
  // duration stays the same at other rates.
  return frames * 2 * iqtone::dsp::BytesPerSample(format);
}

void TGeneratorControl::SetClassicPrecise(bool on, std::int32_t delayPosition) {
  // Kept even while the bench plays; it then takes effect in BenchReleases.
  classicPrecise_ = on;
  if (!bench_) PlayWindowSettings(delayPosition);
}

void TGeneratorControl::ClassicChanged(std::int32_t delayPosition) {
  // Only the precise form copies the window's settings, so only it has to be handed them again.
  if (!bench_ && classicPrecise_) PlayPrecise(ClassicAsPrecise(delayPosition));
}

void TGeneratorControl::BenchTakes(const PreciseSettings& s) {
  bench_ = true;
  PlayPrecise(s);
}

void TGeneratorControl::BenchReleases(std::int32_t delayPosition) {
  // A release without a take must not switch the source again.
  if (!bench_) return;
  bench_ = false;
  PlayWindowSettings(delayPosition);
}

void TGeneratorControl::PlayWindowSettings(std::int32_t delayPosition) {
  if (classicPrecise_) {
    PlayPrecise(ClassicAsPrecise(delayPosition));
  } else {
    PlayClassicStream();
  }
}

void TGeneratorControl::PlayPrecise(const PreciseSettings& s) {
  // Read before the switch, since afterwards the source reports the new layout.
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

void TGeneratorControl::Reopen() {
  TAudioOut* a = *ownerRef_;
  const SampleFormat format = source_.Format();
  // Remembered before the stop, so that a device that was closed gets the new layout but is not
  // started.
  const bool playing = a->DeviceOpen();
  // The queued buffers hold the old layout: they go, and the device is opened anew at once.
  if (playing) a->StopNow();
  a->setFrameRate(source_.Rate());
  if (format == SampleFormat::kF32) {
    a->setFloatSamples(true);
  } else {
    a->setQuantization(BitsOf(format));
  }
  a->setBufferSize(BufferBytes(source_.Rate(), format));
  // Sent whether or not the device was open, and before it starts again.
  emit layoutChanged(source_.Rate(), format);
  if (playing) {
    a->setPaused(true);
    a->Start(ownerRef_);
    a->setPaused(false);
  }
}
