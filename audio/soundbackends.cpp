// The backends of the program, in the order plain device names try them (a server, else the
// card): a new backend is its folder, a line here and, when it is reached by name, a line in
// devicename.cpp.
#include "audio/alsa/alsabackend.h"
#include "audio/jack/jackbackend.h"
#include "audio/pulse/pulsebackend.h"
#include "audio/soundsystem.h"

namespace iqtone::audio {

std::vector<std::unique_ptr<SoundBackend>> MakeBackends() {
  std::vector<std::unique_ptr<SoundBackend>> backends;
  backends.push_back(std::make_unique<PulseBackend>());
  backends.push_back(std::make_unique<AlsaBackend>());
  backends.push_back(std::make_unique<jack::JackBackend>());
  return backends;
}

SoundSystem::SoundSystem(QObject* parent) : SoundSystem(MakeBackends(), parent) {}

namespace {

std::function<std::shared_ptr<SoundSystem>()>& Factory() {
  static std::function<std::shared_ptr<SoundSystem>()> factory;
  return factory;
}

}  // namespace

std::shared_ptr<SoundSystem> MakeSoundSystem() {
  if (Factory()) return Factory()();
  return std::make_shared<SoundSystem>();
}

void SetSoundSystemFactory(std::function<std::shared_ptr<SoundSystem>()> factory) {
  Factory() = std::move(factory);
}

}  // namespace iqtone::audio
