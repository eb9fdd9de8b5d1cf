// One way of reaching sound devices (a sound server, the sound card through ALSA, JACK, the
// scripted devices of the tests), as a device context: whether it can be reached, its devices
// in each direction, and the streams it makes. The sound system (soundsystem.h) keeps them in
// one ordered list and routes every open to one of them.
//
// Everything here is called on the owner's thread (the one that made the backend, running a Qt
// event loop), and nothing waits for a server except waitSettled().
#pragma once

#include <QObject>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/deviceinfo.h"
#include "audio/stream.h"
#include "audio/virtualdevices.h"

namespace iqtone::audio {

class SoundBackend : public QObject {
  Q_OBJECT

 public:
  enum class State {
    kConnecting,  // an attempt to reach it is under way
    kReady,       // it answers; its device lists follow (devicesKnown)
    kGone         // it could not be reached, or went away; reconnect() tries again
  };
  // Where a backend stands in the fallback rule of the sound system.
  enum class Role {
    kServer,    // a sound server: plain device names go to the first one
    kFallback,  // the card itself: plain names go here while no server was ever reached
    kNamed      // reached only by names written "ID:NAME" (ParseDeviceName)
  };

  explicit SoundBackend(QObject* parent = nullptr) : QObject(parent) {}
  ~SoundBackend() override = default;
  SoundBackend(const SoundBackend&) = delete;
  SoundBackend& operator=(const SoundBackend&) = delete;

  // Short and fixed: "pulse", "alsa", "jack"; DeviceInfo::backend, and the prefix of a kNamed
  // backend's device names.
  virtual std::string id() const = 0;
  // For people: "PulseAudio", "ALSA", "JACK".
  virtual std::string title() const = 0;
  virtual Role role() const = 0;

  virtual State state() const = 0;
  // It was ready at least once since it was made.
  virtual bool everReady() const = 0;
  // One new attempt when gone; nothing otherwise. Never blocks: the answer is a changed().
  virtual void reconnect() = 0;
  // Command line only, never on the playback path: runs the event loop until the state has
  // settled (ready with its device lists, or gone) or timeoutMs have passed.
  virtual bool waitSettled(int timeoutMs) = 0;

  // The device list of the current connection has arrived.
  virtual bool devicesKnown(Direction direction) const = 0;
  // Its devices of a direction, in the backend's own order; the default is not among them (it is
  // the empty name, "System default" at the head of every list). Empty until known.
  virtual std::vector<DeviceInfo> devices(Direction direction) const = 0;
  // The device `given` names (FindDevice over devices()); none for an empty name.
  std::optional<DeviceInfo> findDevice(Direction direction, std::string_view given) const;
  // Whether findDevice finds it; an empty name is the default and always there.
  bool hasDevice(Direction direction, std::string_view given) const;

  // A new stream of this backend, closed: StreamConfig::device of its opens is a name or a
  // description of devices(direction) (or empty for the default).
  virtual std::unique_ptr<AudioStream> makeStream(Direction direction) = 0;

  // The devices it can make for other programs (virtualdevices.h); null when it makes none.
  virtual VirtualDevices* virtualDevices() { return nullptr; }

 signals:
  // The state or a device list changed.
  void changed();
};

}  // namespace iqtone::audio
