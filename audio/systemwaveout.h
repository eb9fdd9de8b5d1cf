// The device the program plays through: the sound server (PulseAudio, or PipeWire's PulseAudio
// service) natively, and ALSA through RtAudio for an open made while no server can be reached.
// Each open picks one of the two; everything until its close goes to that one.
#pragma once

#include <QList>
#include <QString>
#include <memory>

#include "audio/outputcontrol.h"
#include "audio/pulsewaveout.h"
#include "audio/rtaudiowaveout.h"
#include "audio/waveout.h"

class SystemWaveOut : public WaveOutDevice, public OutputControl {
 public:
  explicit SystemWaveOut(std::shared_ptr<PulseConnection> connection = nullptr);
  ~SystemWaveOut() override;

  MMRESULT open(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX& format,
                QObject* notify) override;
  MMRESULT prepare(WAVEHDR* header) override;
  MMRESULT unprepare(WAVEHDR* header) override;
  MMRESULT write(WAVEHDR* header) override;
  MMRESULT pause() override;
  MMRESULT restart() override;
  MMRESULT reset() override;
  MMRESULT close() override;
  QString errorText(MMRESULT code) const override;
  OutputControl* control() override { return this; }
  // Set on the server's device and ALSA's alike, whichever the next open picks.
  bool takesDirectSource() const override { return true; }
  bool setDirectSource(iqtone::audio::DirectSource* source) override;
  bool directSourceBusy() const override;

  // What the supervisor asks: the server's connection; the open's report, onFallback when it
  // plays through ALSA; the device chosen, for the server and ALSA alike (ALSA's falls back to
  // its default whatever fallBack says); ALSA's devices.
  const std::shared_ptr<PulseConnection>& connection() const override {
    return pulse_.connection();
  }
  iqtone::audio::StreamInfo info() const override;
  void chooseDevice(const QString& name, bool fallBack) override;
  QList<NamedOutput> fallbackOutputs() const override { return alsaOutputs(); }

  PulseWaveOut& pulse() { return pulse_; }
  const PulseWaveOut& pulse() const { return pulse_; }
  // The current open plays through ALSA.
  bool onFallback() const;

  // The ALSA device for the opens made without a server, by RtAudio's name or description;
  // empty: ALSA's default. One that is not there plays on the default instead. Changing it while
  // playing through ALSA moves the sound there at once.
  void setAlsaDevice(const QString& name);
  // The current open plays through ALSA on the default because the named device was not there.
  bool alsaOnDefaultInstead() const;
  // ALSA's output devices, as RtAudio names them, "default" left out (see
  // RtAudioWaveOut::AlsaOutputs), the one in use included. Probes each device: not for the
  // audio path, and only worth it while no server has been seen.
  QList<RtAudioWaveOut::Output> alsaOutputs() const;
  // The same without a device of ours: for listing them from the command line.
  static QList<RtAudioWaveOut::Output> AlsaOutputs(const QString& inUse = QString());
  // The ALSA device, once an open has tried it (null before).
  const RtAudioWaveOut* alsa() const { return alsa_.get(); }

 private:
  PulseWaveOut pulse_;
  std::unique_ptr<RtAudioWaveOut> alsa_;
  QString alsaDevice_;
  WaveOutDevice* active_ = nullptr;  // the device of the current open
  iqtone::audio::DirectSource* direct_ = nullptr;
};
