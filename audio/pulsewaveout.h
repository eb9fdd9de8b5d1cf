// The wave-out device on the PulseAudio server (or PipeWire's PulseAudio service): the classic
// queue of buffers (WaveOutAdapter) on a native output stream (PulseOutputStream).
//
// Loss: when the server goes away or the stream's device disappears, the device gives every
// queued buffer back in order, refuses further writes with an error code whose text says what
// happened, and waits to be closed. An open while the server cannot be reached fails at once and
// starts one new connection attempt; an open while the connection is still being made succeeds,
// and the stream follows as soon as the server answers.
#pragma once

#include <QString>
#include <memory>

#include "audio/buffering.h"
#include "audio/outputcontrol.h"
#include "audio/pulse/pulseoutputstream.h"
#include "audio/waveoutadapter.h"

class PulseWaveOut : public WaveOutAdapter, public OutputControl {
 public:
  // What the server keeps queued ahead of the output (see audio/buffering.h).
  static constexpr unsigned kTargetLatencyMs = iqtone::audio::kServerTargetLatencyMs;

  // Uses connection (made here when null).
  explicit PulseWaveOut(std::shared_ptr<PulseConnection> connection = nullptr);

  QString errorText(MMRESULT code) const override;
  OutputControl* control() override { return this; }

  // What the supervisor asks (see OutputControl); no fallback here.
  const std::shared_ptr<PulseConnection>& connection() const override {
    return stream_->connection();
  }
  iqtone::audio::StreamInfo info() const override { return stream_->info(); }
  void chooseDevice(const QString& name, bool fallBack) override { setSinkName(name, fallBack); }
  QList<NamedOutput> fallbackOutputs() const override { return {}; }

  // The output device for WAVE_MAPPER opens, by sink name or description; empty: the server's
  // default, which the server may move the stream away from when it changes. A named device
  // holds the stream: when it disappears, the stream is lost rather than moved. A named device
  // that is not there when a stream begins ends the open as lost, or with fallBack plays on the
  // default instead. Changing it while open moves the sound at once, continuing with the same
  // queued buffers.
  void setSinkName(const QString& name, bool fallBack = false) { setDeviceName(name, fallBack); }
  QString sinkName() const { return deviceName(); }
  // The current stream plays on the default because the named device was not there.
  bool onDefaultInstead() const { return stream_->info().onDefaultInstead; }

  // Times the server found the stream's queue empty while playing (our thread came too late).
  std::uint64_t serverUnderflows() const { return stream_->serverUnderflows(); }

  // See SetStreamCallbackObserver: the same hook, for every output stream.
  static void SetCallbackObserver(void (*observer)(bool entering));

 protected:
  // Device numbers index the server's output devices.
  MMRESULT deviceFor(std::uint32_t deviceId, iqtone::audio::StreamConfig* config) override;

 private:
  // Takes stream over.
  explicit PulseWaveOut(PulseOutputStream* stream);

  PulseOutputStream* stream_;  // owned by the adapter
};
