/*
 * Builds the playback component, its supervisor and the generator, joins them, and passes a
 * client's requests on to them. Buffers are filled by the generator through the component's fill
 * handler, while starts, stops and device choices are also reported to the supervisor. Wire has to
 * come first; a rig holds only pointers, so its copies drive the same objects.
 */
#include "engine/generatorrig.h"

#include "audio/AudioIO.h"
#include "audio/playbacksupervisor.h"
#include "audio/startheld.h"
#include "audio/waveoutadapter.h"
#include "engine/generatorcontrol.h"

GeneratorRig GeneratorRig::Wire(TAudioOut** audio, const QString& device, QObject* owner) {
  using iqtone::engine::kClassicFormat;
  using iqtone::engine::kClassicRate;
  TAudioOut* out = new TAudioOut(owner);
  *audio = out;
  out->setBufferSize(TGeneratorControl::BufferBytes(kClassicRate, kClassicFormat));
  out->setFrameRate(kClassicRate);
  out->setStereo(true);
  out->setPaused(true);
  GeneratorRig rig{audio, new PlaybackSupervisor(audio, device, owner), nullptr};
  rig.generator = new TGeneratorControl(audio, owner);
  // The adapter belongs to the supervisor, which therefore has to be made before this call.
  rig.generator->SetDirectOutput(rig.supervisor->adapter());
  // Captures the generator pointer itself, so the handler does not depend on the local rig.
  out->setOnFillBuffer([generator = rig.generator](std::uint8_t* buffer, std::int32_t& size) {
    return generator->Fill(buffer, size);
  });
  return rig;
}

void GeneratorRig::TearDown() const {
  delete supervisor;
  // The component's fill handler calls the generator, so the component has to go first.
  delete *audio;
  *audio = nullptr;
  delete generator;
}

void GeneratorRig::Start() const {
  iqtone::audio::StartHeld(audio);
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
  // With 22000-byte buffers, 4-byte frames and three buffers queued this gives 3 * (22000 / 4) =
  // 16500 frames.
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
  // Passes on the listed name, since the caller may have given a description.
  supervisor->chooseOutputDevice(QString::fromStdString(found->name));
  return true;
}

QString GeneratorRig::OutputDevice() const { return supervisor->outputDevice(); }

// Empty when no device was chosen, or when the chosen one is absent from a list of two or more.
QString GeneratorRig::DevicePlaying() const {
  const QString chosen = OutputDevice();
  const std::vector<iqtone::audio::DeviceInfo> devices = supervisor->outputDevices();
  // Only the default listed: no server has said what it has, so nothing is known to be missing.
  if (chosen.isEmpty() || devices.size() <= 1) return chosen;
  return iqtone::audio::FindDevice(devices, chosen.toStdString()) != nullptr ? chosen : QString();
}

iqtone::dsp::PreciseSettings BenchStartSettings() {
  iqtone::dsp::PreciseSettings s;
  s.tone1 = {true, 1000.0, -6.0};
  s.tone2 = {false, -1000.0, -6.0};
  return s;
}
