#include "audio/scripted/scriptedsoundsystem.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace iqtone::audio {

ScriptedSoundSystem::ScriptedSoundSystem() {
  auto backend = std::make_unique<ScriptedBackend>();
  backend_ = backend.get();
  std::vector<std::unique_ptr<SoundBackend>> list;
  list.push_back(std::move(backend));
  system_ = std::make_shared<SoundSystem>(std::move(list));
  SetSoundSystemFactory([system = system_] { return system; });
}

ScriptedSoundSystem::~ScriptedSoundSystem() { SetSoundSystemFactory({}); }

std::shared_ptr<ScriptedStream::State> ScriptedSoundSystem::outputState() const {
  ScriptedStream* stream = output();
  return stream != nullptr ? stream->state() : nullptr;
}

std::size_t ScriptedSoundSystem::play(std::size_t frames) const {
  ScriptedStream* stream = output();
  const std::size_t played = stream != nullptr ? stream->play(frames) : 0;
  // The adapter hands finished buffers back through a wake-up the event loop watches: one pass
  // to notice it, one for the notifications it posts.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return played;
}

}  // namespace iqtone::audio
