#include "engine/generatorrig.h"

#include "audio/AudioIO.h"
#include "audio/playbacksupervisor.h"
#include "engine/generatorcontrol.h"

void GeneratorRig::Start() const {
  TAudioOut* a = *audio;
  // While the device is open a start is refused, so this only pauses and resumes it.
  a->setPaused(true);
  a->Start(audio);
  a->setPaused(false);
  supervisor->started();
}

void GeneratorRig::Stop() const {
  (*audio)->StopNow();
  supervisor->stopped();
}

bool GeneratorRig::Playing() const { return (*audio)->DeviceOpen() && !(*audio)->Paused(); }

std::uint64_t GeneratorRig::UnplayedFrames() const {
  // Made on the device's side, the frames are tapped as the device takes them.
  if (generator->PlaysOnAudioSide()) return 0;
  const TAudioOut* a = *audio;
  const int bytesPerFrame = generator->Source().BytesPerFrame();
  return static_cast<std::uint64_t>(a->QueuedCount()) *
         static_cast<std::uint64_t>(a->BufferSize() / bytesPerFrame);
}

bool GeneratorRig::ChooseOutputDevice(const QString& name) const {
  if (name.isEmpty() || name.compare(QStringLiteral("default"), Qt::CaseInsensitive) == 0) {
    supervisor->chooseOutputDevice(QString());
    return true;
  }
  const std::vector<iqtone::audio::DeviceInfo> devices = supervisor->outputDevices();
  const iqtone::audio::DeviceInfo* found = iqtone::audio::FindDevice(devices, name.toStdString());
  if (found == nullptr) return false;
  supervisor->chooseOutputDevice(QString::fromStdString(found->name));
  return true;
}

QString GeneratorRig::OutputDevice() const { return supervisor->outputDevice(); }

iqtone::dsp::PreciseSettings BenchStartSettings() {
  iqtone::dsp::PreciseSettings s;
  s.tone1 = {true, 1000.0, -6.0};
  s.tone2 = {false, -1000.0, -6.0};
  return s;
}
