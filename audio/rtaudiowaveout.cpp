/*
 * Puts the adapter's buffer queue on an RtAudio output stream and turns RtAudio's device lists
 * into wave-out choices. The constructor hands the stream to the adapter and keeps a plain pointer
 * to it for the header's queries. deviceFor turns a device number into the name the stream looks
 * for, while AlsaOutputs is a static listing that needs no object.
 */
#include "audio/rtaudiowaveout.h"

#include "audio/alsa/rtaudiodevices.h"

using namespace iqtone::audio::rt;

RtAudioWaveOut::RtAudioWaveOut(Apis apis) : RtAudioWaveOut(new RtAudioOutputStream(apis), apis) {}

// The base owns the stream; stream_ stays valid because the base is destroyed after this class's
// members.
RtAudioWaveOut::RtAudioWaveOut(RtAudioOutputStream* stream, Apis apis)
    : WaveOutAdapter(std::unique_ptr<iqtone::audio::AudioStream>(stream), 384000),
      stream_(stream),
      apis_(apis) {
  WaveOutAdapter::setDeviceName(QString(), true);
}

QList<RtAudioWaveOut::Output> RtAudioWaveOut::AlsaOutputs(const QString& inUse) {
  QList<Output> outputs;
  if (!Compiled(RtAudio::LINUX_ALSA)) return outputs;
  // Starts true when there is nothing to add: no device in use, or ALSA's default.
  bool inUseListed = inUse.isEmpty() || inUse == QLatin1String(kAlsaDefault);
  for (const NamedDevice& d : AlsaDevices(iqtone::audio::Direction::kOutput)) {
    outputs.append({d.name, d.description});
    inUseListed = inUseListed || d.name == inUse;
  }
  // A card's device is busy while we play on it, so RtAudio cannot probe it then.
  if (!inUseListed) outputs.append({inUse, DescribeAlsaDevice(inUse)});
  return outputs;
}

MMRESULT RtAudioWaveOut::deviceFor(std::uint32_t deviceId, iqtone::audio::StreamConfig* config) {
  if (deviceId == WAVE_MAPPER) return WaveOutAdapter::deviceFor(deviceId, config);
  std::uint32_t index = deviceId;
  const RtAudio::Api apis[] = {RtAudio::LINUX_PULSE, RtAudio::LINUX_ALSA};
  for (RtAudio::Api api : apis) {
    if (api == RtAudio::LINUX_PULSE && apis_ == Apis::AlsaOnly) continue;
    if (!Compiled(api)) continue;
    const std::vector<DeviceEntry> devices = DevicesOf(api, iqtone::audio::Direction::kOutput);
    if (index < devices.size()) {
      // Exactly that one: looked for by its name on the interfaces in the same order.
      config->device = devices[index].name.toStdString();
      config->fallBackToDefault = false;
      return MMSYSERR_NOERROR;
    }
    // With 3 PulseAudio and 2 ALSA outputs, number 4 becomes 1 here, the second ALSA one.
    index -= static_cast<std::uint32_t>(devices.size());
  }
  return MMSYSERR_BADDEVICEID;
}
