#include "audio/systemwaveout.h"

#include <alsa/asoundlib.h>

#include <cstdarg>

namespace {

// ALSA prints every failed probe to standard error itself. Without a server the open is retried
// every second, and the status line already says what is wrong: the library stays quiet.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void SystemWaveOut::setAlsaDevice(const QString& name) {
  alsaDevice_ = name;
  if (alsa_) alsa_->setDeviceName(name);
}

bool SystemWaveOut::alsaOnDefaultInstead() const {
  return onFallback() && alsa_->onDefaultInstead();
}

iqtone::audio::StreamInfo SystemWaveOut::info() const {
  if (!onFallback()) return pulse_.stream().info();
  iqtone::audio::StreamInfo info = alsa_->stream().info();
  info.onFallback = true;
  return info;
}

void SystemWaveOut::chooseDevice(const QString& name, bool fallBack) {
  pulse_.setSinkName(name, fallBack);
  setAlsaDevice(name);
}

QList<RtAudioWaveOut::Output> SystemWaveOut::alsaOutputs() const {
  return AlsaOutputs(onFallback() ? alsa_->openDeviceName() : QString());
}

QList<RtAudioWaveOut::Output> SystemWaveOut::AlsaOutputs(const QString& inUse) {
  // Probing a device ALSA cannot open makes it complain, which is no news to the user.
  snd_lib_error_set_handler(&QuietAlsa);
  return RtAudioWaveOut::AlsaOutputs(inUse);
}

SystemWaveOut::SystemWaveOut(std::shared_ptr<PulseConnection> connection)
    : pulse_(std::move(connection)) {}

SystemWaveOut::~SystemWaveOut() = default;

bool SystemWaveOut::onFallback() const { return active_ != nullptr && active_ == alsa_.get(); }

MMRESULT SystemWaveOut::open(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX& format,
                             QObject* notify) {
  if (active_ != nullptr) return MMSYSERR_ALLOCATED;
  // While connecting, the server is given the benefit of the doubt: its stream follows.
  const MMRESULT result = pulse_.open(handle, deviceId, format, notify);
  if (result == MMSYSERR_NOERROR) {
    active_ = &pulse_;
    return result;
  }
  // ALSA only while no server has been seen: once one was there, the sound card belongs to it
  // and the server is what comes back (probing ALSA every retry would also cost CPU for nothing).
  if (result != MMSYSERR_NODRIVER || pulse_.connection()->everReady()) return result;
  // No server: the sound card itself, if ALSA reaches one, on the ALSA device chosen by name. A
  // device number means a sink of the server, not an ALSA device, so it plays on that choice too.
  if (!alsa_) {
    snd_lib_error_set_handler(&QuietAlsa);
    alsa_ = std::make_unique<RtAudioWaveOut>(RtAudioWaveOut::Apis::AlsaOnly);
    alsa_->setDeviceName(alsaDevice_);
    alsa_->setDirectSource(direct_);
  }
  if (alsa_->open(handle, WAVE_MAPPER, format, notify) == MMSYSERR_NOERROR) {
    active_ = alsa_.get();
    return MMSYSERR_NOERROR;
  }
  return result;
}

MMRESULT SystemWaveOut::prepare(WAVEHDR* header) {
  return active_ ? active_->prepare(header) : MMSYSERR_INVALHANDLE;
}

MMRESULT SystemWaveOut::unprepare(WAVEHDR* header) {
  return active_ ? active_->unprepare(header) : MMSYSERR_INVALHANDLE;
}

MMRESULT SystemWaveOut::write(WAVEHDR* header) {
  return active_ ? active_->write(header) : MMSYSERR_INVALHANDLE;
}

MMRESULT SystemWaveOut::pause() { return active_ ? active_->pause() : MMSYSERR_INVALHANDLE; }

MMRESULT SystemWaveOut::restart() { return active_ ? active_->restart() : MMSYSERR_INVALHANDLE; }

MMRESULT SystemWaveOut::reset() { return active_ ? active_->reset() : MMSYSERR_INVALHANDLE; }

MMRESULT SystemWaveOut::close() {
  if (active_ == nullptr) return MMSYSERR_INVALHANDLE;
  const MMRESULT result = active_->close();
  if (result == MMSYSERR_NOERROR) active_ = nullptr;
  return result;
}

QString SystemWaveOut::errorText(MMRESULT code) const {
  return active_ == alsa_.get() && active_ != nullptr ? alsa_->errorText(code)
                                                      : pulse_.errorText(code);
}

bool SystemWaveOut::setDirectSource(iqtone::audio::DirectSource* source) {
  direct_ = source;
  pulse_.setDirectSource(source);
  if (alsa_) alsa_->setDirectSource(source);
  return true;
}

bool SystemWaveOut::directSourceBusy() const {
  return active_ != nullptr && active_->directSourceBusy();
}
