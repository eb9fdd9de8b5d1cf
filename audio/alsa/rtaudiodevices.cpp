/*
 * Lists the playing or recording devices of one RtAudio API and finds a device again by name.
 * DevicesOf makes an RtAudio instance for the one call and drops it on return. AlsaDevices and
 * FindDevice both add the description that DescribeAlsaDevice reads from the card, so a name
 * picked from the list can be matched again later.
 */
#include "audio/alsa/rtaudiodevices.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace iqtone::audio::rt {

std::unique_ptr<RtAudio> MakeRtAudio(RtAudio::Api api) {
#if IQTONE_RTAUDIO6
  // RtAudio 6 reports errors through this callback instead of throwing; an empty one keeps it from
  // printing them.
  auto rt = std::make_unique<RtAudio>(api, [](RtAudioErrorType, const std::string&) {});
#else
  auto rt = std::make_unique<RtAudio>(api);
#endif
  rt->showWarnings(false);
  return rt;
}

bool Compiled(RtAudio::Api api) {
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  return std::find(apis.begin(), apis.end(), api) != apis.end();
}

namespace {

std::vector<DeviceEntry> Devices(RtAudio& rt, Direction direction) {
  std::vector<DeviceEntry> devices;
#if IQTONE_RTAUDIO6
  const std::vector<unsigned int> all = rt.getDeviceIds();
#else
  std::vector<unsigned int> all;
  const unsigned int count = rt.getDeviceCount();
  for (unsigned int i = 0; i < count; ++i) all.push_back(i);
#endif
  for (unsigned int id : all) {
    const RtAudio::DeviceInfo info = rt.getDeviceInfo(id);
#if !IQTONE_RTAUDIO6
    if (!info.probed) continue;
#endif
    const unsigned int channels =
        direction == Direction::kInput ? info.inputChannels : info.outputChannels;
    if (channels > 0) devices.push_back({id, QString::fromStdString(info.name)});
  }
  return devices;
}

}  // namespace

std::vector<DeviceEntry> DevicesOf(RtAudio::Api api, Direction direction) {
#if IQTONE_RTAUDIO6
  std::unique_ptr<RtAudio> rt = MakeRtAudio(api);
  // RtAudio may settle on another compiled API when it cannot use the one asked for; its devices
  // must not pass for those of api.
  if (rt->getCurrentApi() != api) return {};
  return Devices(*rt, direction);
#else
  try {
    std::unique_ptr<RtAudio> rt = MakeRtAudio(api);
    if (rt->getCurrentApi() != api) return {};
    return Devices(*rt, direction);
  } catch (const RtAudioError&) {
    return {};
  }
#endif
}

QString DescribeAlsaDevice(const QString& name) {
  // The last comma splits the name, since a card's name may hold commas too. In "hw:USB Audio
  // CODEC,0" it stands at 18, so card is the 15 characters from 3 on and device is 0.
  const qsizetype comma = name.lastIndexOf(QLatin1Char(','));
  if (!name.startsWith(QLatin1String("hw:")) || comma < 0) return name;
  const QString card = name.mid(3, comma - 3);
  bool isNumber = false;
  const int device = name.mid(comma + 1).toInt(&isNumber);
  if (!isNumber) return name;
  int index = -1;
  // ALSA takes -1 as a request for the first card and sets index back to -1 after the last.
  while (snd_card_next(&index) == 0 && index >= 0) {
    char* cardName = nullptr;
    if (snd_card_get_name(index, &cardName) < 0) continue;
    const bool same = card == QString::fromUtf8(cardName);
    std::free(cardName);
    if (!same) continue;
    snd_ctl_t* ctl = nullptr;
    const std::string hw = "hw:" + std::to_string(index);
    // Opening does not wait for a busy card; the card's name alone is the answer then.
    if (snd_ctl_open(&ctl, hw.c_str(), SND_CTL_NONBLOCK) < 0) return card;
    snd_pcm_info_t* info = nullptr;
    snd_pcm_info_alloca(&info);
    snd_pcm_info_set_device(info, static_cast<unsigned int>(device));
    snd_pcm_info_set_subdevice(info, 0);
    snd_pcm_info_set_stream(info, SND_PCM_STREAM_PLAYBACK);
    QString pcm;
    if (snd_ctl_pcm_info(ctl, info) == 0) pcm = QString::fromUtf8(snd_pcm_info_get_name(info));
    snd_ctl_close(ctl);
    return pcm.isEmpty() || pcm == card ? card : card + QStringLiteral(": ") + pcm;
  }
  return name;
}

std::vector<DeviceInfo> AlsaDevices(Direction direction) {
  std::vector<DeviceInfo> named;
  if (!Compiled(RtAudio::LINUX_ALSA)) return named;
  for (const DeviceEntry& d : DevicesOf(RtAudio::LINUX_ALSA, direction)) {
    if (d.name == QLatin1String(kAlsaDefault)) continue;
    DeviceInfo info;
    info.name = d.name.toStdString();
    info.description = DescribeAlsaDevice(d.name).toStdString();
    info.direction = direction;
    info.backend = "alsa";
    named.push_back(std::move(info));
  }
  return named;
}

long FindDevice(const std::vector<DeviceEntry>& devices, const QString& given) {
  std::vector<DeviceInfo> named;
  for (const DeviceEntry& d : devices) {
    DeviceInfo info;
    info.name = d.name.toStdString();
    info.description = DescribeAlsaDevice(d.name).toStdString();
    named.push_back(std::move(info));
  }
  // named holds one entry per device in the same order, so the offset of found is also the index
  // into devices: the third entry gives devices[2].id. Skipping an entry in the loop above would
  // break this.
  const DeviceInfo* found = iqtone::audio::FindDevice(named, given.toStdString());
  return found != nullptr
             ? static_cast<long>(devices[static_cast<std::size_t>(found - named.data())].id)
             : -1;
}

}  // namespace iqtone::audio::rt
