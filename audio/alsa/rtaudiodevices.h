// RtAudio seen from this program: making an instance quietly, and the output and input devices
// of an API by RtAudio's name and by the names people know them by. Shared by the RtAudio
// streams and the device lists. RtAudio 5 and 6 alike.
#pragma once

#include <RtAudio.h>

#include <QString>
#include <memory>
#include <vector>

#include "audio/deviceinfo.h"
#include "audio/stream.h"

#if defined(RTAUDIO_VERSION_MAJOR) && RTAUDIO_VERSION_MAJOR >= 6
#define IQTONE_RTAUDIO6 1
#else
#define IQTONE_RTAUDIO6 0
#endif

namespace iqtone::audio::rt {

// What RtAudio calls ALSA's "default" device, the one the system's configuration chooses.
#if IQTONE_RTAUDIO6
inline constexpr const char* kAlsaDefault = "Default ALSA Device";
#else
inline constexpr const char* kAlsaDefault = "default";
#endif

// An instance on api that neither prints nor throws on a warning.
std::unique_ptr<RtAudio> MakeRtAudio(RtAudio::Api api);
bool Compiled(RtAudio::Api api);

struct DeviceEntry {
  unsigned int id;
  QString name;
};
// The devices of api that play (kOutput) or record (kInput), in the library's order, none when
// the library cannot say. RtAudio 5 probes each by opening it: one that another program (or our
// own open) holds is left out.
std::vector<DeviceEntry> DevicesOf(RtAudio::Api api, Direction direction);

// RtAudio 5 names a card's device "hw:<card name>,<device>"; people know it by the card's name
// and the device's own, as ALSA reports them ("USB Audio CODEC: USB Audio"). Other names (all of
// RtAudio 6's) are already the ones people see.
QString DescribeAlsaDevice(const QString& name);

// ALSA's devices that play (kOutput) or record (kInput) as people pick them, in RtAudio's order:
// RtAudio's name, which identifies one, and the name people know it by. ALSA's "default" is left
// out: it is the "System default" of every list.
std::vector<DeviceInfo> AlsaDevices(Direction direction);

// The device that given names, by RtAudio's name first, then by description; -1 for none.
long FindDevice(const std::vector<DeviceEntry>& devices, const QString& given);

}  // namespace iqtone::audio::rt
