// The sound system: the one ordered list of backends every program plays and records through,
// and the one fallback rule. A device name written "ID:NAME" goes to the backend of that id; any
// other goes to the first server (PulseAudio, or PipeWire's PulseAudio service) and, while no
// server has ever been reached, to the sound card through ALSA. Once a server was there, the
// card belongs to it and the server is what comes back: its absence is reported, not played
// around. Output and input follow the same rule.
//
// Owner's thread only, like the backends it holds.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/deviceinfo.h"
#include "audio/soundbackend.h"
#include "audio/stream.h"

namespace iqtone::audio {

// The backends of this build, in the order of preference: one line each (soundbackends.cpp).
std::vector<std::unique_ptr<SoundBackend>> MakeBackends();

class SoundSystem;
// A sound system for one opener (the playback, a recording): each has its own, so each has its
// own connection to a server. Tests put a scripted one in its place with SetSoundSystemFactory
// (an empty function: the backends of this build again).
std::shared_ptr<SoundSystem> MakeSoundSystem();
void SetSoundSystemFactory(std::function<std::shared_ptr<SoundSystem>()> factory);

class SoundSystem : public QObject {
  Q_OBJECT

 public:
  // The backends of this build (MakeBackends).
  explicit SoundSystem(QObject* parent = nullptr);
  // The given backends, in order (for tests).
  explicit SoundSystem(std::vector<std::unique_ptr<SoundBackend>> backends,
                       QObject* parent = nullptr);
  ~SoundSystem() override;

  const std::vector<std::unique_ptr<SoundBackend>>& backends() const { return backends_; }
  SoundBackend* backend(std::string_view id) const;
  // The first server and the first fallback of the list; null when the build has none.
  SoundBackend* server() const;
  SoundBackend* fallback() const;

  // Plain names go to the fallback now: there is one, no server was ever reached and none
  // answers.
  bool onFallback() const;
  // The backend a stream for `device` goes to at this moment (see above); null when none can
  // take it (an "ID:" of no backend here, or neither a server nor a fallback in the build).
  SoundBackend* route(std::string_view device) const;

  // The devices to choose from in a direction, in list order, the default not among them: those
  // of the backend plain names go to now, then those of every named backend that is ready.
  std::vector<DeviceInfo> devices(Direction direction) const;
  // The device `given` names among devices(direction), for its backend's description.
  std::optional<DeviceInfo> findDevice(Direction direction, std::string_view given) const;

  // A stream that applies the rule at each open: the device of its StreamConfig picks the
  // backend (route), and everything until the close goes to that backend's stream. Its info()
  // says onFallback when the open went to the fallback. Closed; it may outlive nothing here:
  // the sound system outlives its streams.
  std::unique_ptr<AudioStream> makeStream(Direction direction);

  // One new attempt for every backend that is gone (the supervisor's pace: once a second).
  void reconnect();
  // Command line only: waitSettled of every backend, within timeoutMs in all; true when all
  // settled.
  bool waitSettled(int timeoutMs);

 signals:
  // A backend's state or device list changed.
  void changed();

 private:
  void watch();

  std::vector<std::unique_ptr<SoundBackend>> backends_;
};

}  // namespace iqtone::audio
