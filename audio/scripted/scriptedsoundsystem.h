// The scripted backend standing for the sound server of a whole program under test (a window,
// the bench, the remote rig): while this object lives, every sound system made (MakeSoundSystem)
// is one over it, so the playback's adapter and the inputs all play into the test's hands. The
// test plays the output as a card would take it and lets the program's event loop run.
#pragma once

#include <cstddef>
#include <memory>

#include "audio/scripted/scriptedbackend.h"
#include "audio/soundsystem.h"

namespace iqtone::audio {

class ScriptedSoundSystem {
 public:
  ScriptedSoundSystem();
  ~ScriptedSoundSystem();
  ScriptedSoundSystem(const ScriptedSoundSystem&) = delete;
  ScriptedSoundSystem& operator=(const ScriptedSoundSystem&) = delete;

  ScriptedBackend& backend() const { return *backend_; }
  const std::shared_ptr<SoundSystem>& system() const { return system_; }
  // The newest output stream (the playback's), null before the first open.
  ScriptedStream* output() const { return backend_->newestStream(Direction::kOutput); }
  // What the playback's stream reports of itself since its first open; null before it.
  std::shared_ptr<ScriptedStream::State> outputState() const;
  // Takes `frames` frames from the playback as a card does, then lets the program's event loop
  // run until what that finished has been handled; returns how many frames it gave.
  std::size_t play(std::size_t frames) const;

 private:
  ScriptedBackend* backend_;
  std::shared_ptr<SoundSystem> system_;
};

}  // namespace iqtone::audio
