// The one generator behind the window: which stream the playback component plays (the classic
// stream, the classic settings through the precise core, or the test bench's precise stream),
// and the playback component's format kept in step with it. A switch that keeps the rate and the
// sample format goes on in the queued stream without a gap; one that changes them stops the
// device and opens it again at once with the new format.
//
// The classic stream is made on the GUI thread, buffer by buffer, in the fill handler. The
// bench's stream is made on the device's audio thread as the device pulls it, wherever the
// device can do that (a BenchStream set as its direct source): a busy window then costs it
// nothing, and a new setting is heard after one device period instead of the queued buffers.
// The buffers go on cycling empty meanwhile, so the playback component and its supervisor work
// as ever; a device that cannot (the tests' scripted one) plays the bench from the buffers.
#pragma once

#include <QObject>
#include <cstdint>

#include "dsp/framering.h"
#include "dsp/precise.h"
#include "engine/benchstream.h"
#include "engine/streamsource.h"

class TAudioOut;
namespace iqtone::audio {
class DirectOutput;
}

class TGeneratorControl : public QObject {
  Q_OBJECT

 public:
  // ownerRef: the variable that holds the playback component (the window's AudioOut1).
  explicit TGeneratorControl(TAudioOut** ownerRef, QObject* parent = nullptr);

  // Where the bench's stream can play on the device's audio thread (the wave-out adapter the
  // supervisor made); null: it plays through the fill handler's buffers.
  void SetDirectOutput(iqtone::audio::DirectOutput* output) { directOutput_ = output; }

  // The fill handler's contract, for the window's AudioOut1FillBuffer.
  bool Fill(std::uint8_t* Buffer, std::int32_t& Size);

  // The classic window's settings (toneState and the delay slider's position, 0.1 us units)
  // played through the precise core instead of the classic one.
  void SetClassicPrecise(bool on, std::int32_t delayPosition);
  bool ClassicPrecise() const { return classicPrecise_; }
  // A classic control moved; in the precise mode the precise stream follows.
  void ClassicChanged(std::int32_t delayPosition);

  // The bench owns the generator from the first call until BenchReleases, which hands the
  // stream back to the classic window's own settings.
  void BenchTakes(const iqtone::dsp::PreciseSettings& s);
  void BenchReleases(std::int32_t delayPosition);
  bool BenchInCharge() const { return bench_; }
  // The bench's stream is made on the device's audio thread (the tap then holds the frames as
  // the device takes them, not as they are queued).
  bool PlaysOnAudioSide() const { return direct_; }
  // Samples held at full scale since the count was last taken, wherever they were made.
  std::uint64_t TakeClippedSamples();

  // The classic window's settings as precise ones.
  static iqtone::dsp::PreciseSettings ClassicAsPrecise(std::int32_t delayPosition);
  // Bytes of the playback component's buffers for a layout: as long as the classic buffers
  // (5500 frames at 48000 frames/s), whole frames.
  static std::int32_t BufferBytes(std::int32_t rate, iqtone::dsp::SampleFormat format);

  iqtone::engine::StreamSource& Source() { return source_; }
  // The latest frames played, for the bench's display.
  iqtone::dsp::FrameRing& Tap() { return tap_; }

 signals:
  // The stream's rate or format changed (the tap holds frames of the new layout from now on).
  void layoutChanged(std::int32_t rate, iqtone::dsp::SampleFormat format);

 private:
  void PlayWindowSettings(std::int32_t delayPosition);
  void PlayPrecise(const iqtone::dsp::PreciseSettings& s);
  void PlayClassicStream();
  // The bench's settings on the audio side; false where the device cannot play them there.
  bool PlayDirect(const iqtone::dsp::PreciseSettings& s);
  void TakeOverDirect(const iqtone::dsp::PreciseSettings& s, bool sameLayout);
  // Stops the device, sets the playback component to the source's layout, and starts it again
  // if it was playing.
  void Reopen();
  // The two halves of Reopen: the first returns whether it was playing.
  bool CloseForNewLayout();
  void OpenInLayout(bool playing);

  TAudioOut** ownerRef_;
  iqtone::audio::DirectOutput* directOutput_ = nullptr;
  iqtone::engine::StreamSource source_;
  iqtone::dsp::FrameRing tap_;
  iqtone::engine::BenchStream benchStream_;
  bool classicPrecise_ = false;
  bool bench_ = false;
  bool direct_ = false;
  // The device may still be fading the bench's stream out: the fill handler's frames go to the
  // tap once it has let go.
  bool tapWaits_ = false;
};
