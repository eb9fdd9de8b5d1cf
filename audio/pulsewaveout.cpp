#include "audio/pulsewaveout.h"

#include "audio/callbackobserver.h"

PulseWaveOut::PulseWaveOut(std::shared_ptr<PulseConnection> connection)
    : PulseWaveOut(new PulseOutputStream(std::move(connection))) {}

PulseWaveOut::PulseWaveOut(PulseOutputStream* stream)
    : WaveOutAdapter(std::unique_ptr<iqtone::audio::AudioStream>(stream), PA_RATE_MAX),
      stream_(stream) {}

void PulseWaveOut::SetCallbackObserver(void (*observer)(bool entering)) {
  iqtone::audio::SetStreamCallbackObserver(observer);
}

QString PulseWaveOut::errorText(MMRESULT code) const {
  switch (code) {
    case MMSYSERR_NODRIVER:
      return loss() == Loss::ServerGone ? QStringLiteral("The sound server has gone away.")
                                        : QStringLiteral("No sound server could be reached.");
    case MMSYSERR_BADDEVICEID:
      return loss() == Loss::DeviceGone
                 ? QStringLiteral("The sound output device has gone away.")
                 : QStringLiteral("The chosen sound output device is not there.");
    default:
      return WaveOutErrorText(code);
  }
}

MMRESULT PulseWaveOut::deviceFor(std::uint32_t deviceId, iqtone::audio::StreamConfig* config) {
  PulseConnection& c = *stream_->connection();
  // Without a server the stream's open says so (and tries again).
  if (deviceId != WAVE_MAPPER && c.state() != PulseConnection::State::Unreachable) {
    const QList<PulseConnection::Sink> sinks = c.sinks();
    if (deviceId >= static_cast<std::uint32_t>(sinks.size())) return MMSYSERR_BADDEVICEID;
    // Kept for later opens, as a name chosen with setSinkName is.
    setSinkName(sinks[static_cast<qsizetype>(deviceId)].name, deviceFallsBack());
  }
  return WaveOutAdapter::deviceFor(WAVE_MAPPER, config);
}
