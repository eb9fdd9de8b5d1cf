// The device the program plays through: the sound server (PulseAudio, or PipeWire's PulseAudio
// service) natively, and ALSA through RtAudio for an open made while no server can be reached.
// Each open picks one of the two; everything until its close goes to that one.
#pragma once

#include <memory>

#include "audio/pulsewaveout.h"
#include "audio/waveout.h"

class RtAudioWaveOut;

class SystemWaveOut : public WaveOutDevice {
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

  PulseWaveOut& pulse() { return pulse_; }
  const PulseWaveOut& pulse() const { return pulse_; }
  // The current open plays through ALSA.
  bool onFallback() const;

 private:
  PulseWaveOut pulse_;
  std::unique_ptr<RtAudioWaveOut> alsa_;
  WaveOutDevice* active_ = nullptr;  // the device of the current open
};
