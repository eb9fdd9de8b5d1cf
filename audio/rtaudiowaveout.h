// The wave-out device through RtAudio: the classic queue of buffers (WaveOutAdapter) on an
// RtAudio output stream (RtAudioOutputStream), on the sound server's PulseAudio API first, then
// ALSA, or on ALSA alone.
#pragma once

#include <QList>
#include <QString>

#include "audio/outputcontrol.h"
#include "audio/alsa/rtaudiooutputstream.h"
#include "audio/waveoutadapter.h"

class RtAudioWaveOut : public WaveOutAdapter {
 public:
  using Apis = RtAudioOutputStream::Apis;

  // An output device on ALSA: RtAudio's name for it, which identifies it, and the name people
  // know it by.
  using Output = NamedOutput;
  // RtAudio's output devices on ALSA, in its order. ALSA's "default" is left out: it is what an
  // open of the default plays on, the "System default" of every device list.
  // inUse: the device of an open of ours, listed even though it cannot be probed while held.
  static QList<Output> AlsaOutputs(const QString& inUse = QString());

  explicit RtAudioWaveOut(Apis apis = Apis::PulseThenAlsa);

  // The output device for WAVE_MAPPER opens on ALSA, by RtAudio's name or by description; empty:
  // ALSA's default. One that is not there plays on the default instead. Changing it while open
  // on ALSA moves the sound there at once: the queue goes on where it was on the new device, and
  // what the old one still held (a few periods) is dropped. If neither the new device nor the
  // default opens, every queued buffer is given back and writes fail until the close.
  void setDeviceName(const QString& name) { WaveOutAdapter::setDeviceName(name, true); }
  // The current open plays on the default because the named device was not there.
  bool onDefaultInstead() const { return stream_->info().onDefaultInstead; }
  // RtAudio's name for the device of the current open; empty while closed.
  QString openDeviceName() const { return stream_->openDeviceName(); }
  // The API of the current open ("pulse" or "alsa"), empty while closed.
  QString apiName() const { return stream_->apiName(); }
  // The sound library's own message for the last failure, for diagnostics.
  QString lastDetail() const { return stream_->lastDetail(); }

 protected:
  // Device numbers run over the output devices of every API, PulseAudio's first.
  MMRESULT deviceFor(std::uint32_t deviceId, iqtone::audio::StreamConfig* config) override;

 private:
  // Takes stream over.
  RtAudioWaveOut(RtAudioOutputStream* stream, Apis apis);

  RtAudioOutputStream* stream_;  // owned by the adapter
  Apis apis_;
};
