// The sound card itself through ALSA (RtAudio), as the fallback backend: what plays and records
// while no sound server can be reached. ALSA has no server to lose and no list to wait for: it
// is ready wherever the build has ALSA, and its device lists come from probing every device,
// which costs a few milliseconds each and is for lists shown to people, not for the audio path.
#pragma once

#include <QString>
#include <vector>

#include "audio/soundbackend.h"

class RtAudioStream;

namespace iqtone::audio {

class AlsaBackend : public SoundBackend {
  Q_OBJECT

 public:
  AlsaBackend();
  ~AlsaBackend() override;

  std::string id() const override { return "alsa"; }
  std::string title() const override { return "ALSA"; }
  Role role() const override { return Role::kFallback; }
  State state() const override;
  bool everReady() const override { return state() == State::kReady; }
  void reconnect() override {}
  bool waitSettled(int) override { return true; }
  bool devicesKnown(Direction) const override { return true; }
  // The devices of a card that one of our streams holds cannot be probed then: they are listed
  // all the same.
  std::vector<DeviceInfo> devices(Direction direction) const override;
  std::unique_ptr<AudioStream> makeStream(Direction direction) override;

 private:
  class Tracked;
  void forget(const RtAudioStream* stream);

  std::vector<const RtAudioStream*> streams_;  // ours that are alive
};

}  // namespace iqtone::audio
