#include "remote/instrument.h"

#include "audio/AudioIO.h"
#include "audio/inputsession.h"
#include "audio/playbacksupervisor.h"
#include "engine/generatorcontrol.h"
#include "remote/scpi/common.h"

#ifndef IQTONE_VERSION
#define IQTONE_VERSION "0"
#endif

namespace {

// How often commands that wait for fresh frames look again.
constexpr int kResumeMs = 20;

}  // namespace

RemoteInstrument::RemoteInstrument(const GeneratorRig& rig, QObject* parent)
    : QObject(parent), rig_(rig), meter_(&rig.generator->Tap(), &rig.generator->Source(), [rig] {
        return rig.UnplayedFrames();
      }) {
  const iqtone::dsp::StreamSource& source = rig_.generator->Source();
  settings_ = source.Precise() ? source.PreciseSettingsInUse() : BenchStartSettings();
  meter_.SettingsChanged(source.Rate(), source.Format(), false);
  // The input records from the sound server, when the output plays through one.
  if (rig_.supervisor != nullptr && rig_.supervisor->adapter() != nullptr) {
    input_ = new InputSession(this);
    input_->SetRate(source.Rate());
  }
  inputMeter_ = std::make_unique<InputMeter>(input_, [this] {
    return static_cast<double>(rig_.UnplayedFrames()) / rig_.generator->Source().Rate();
  });
  connect(rig_.generator, &TGeneratorControl::layoutChanged, this,
          [this](std::int32_t rate, iqtone::dsp::SampleFormat format) {
            meter_.SettingsChanged(rate, format, true);
            if (input_ != nullptr) input_->SetRate(rate);
          });
  iqtone::scpi::AddCommonCommands(tree_, Identity().toStdString(), [this] { Reset(); });
  AddSourceCommands();
  AddLayoutCommands();
  AddOutputCommands();
  AddMeasureCommands();
  AddProfileCommands();
  AddInputCommands();
  resume_.setInterval(kResumeMs);
  connect(&resume_, &QTimer::timeout, this, &RemoteInstrument::ResumeWaiting);
}

RemoteInstrument::~RemoteInstrument() = default;

QByteArray RemoteInstrument::Identity() {
  return QByteArrayLiteral("iqtone,iqtone,0,") + QByteArrayLiteral(IQTONE_VERSION);
}

void RemoteInstrument::Apply(const iqtone::dsp::PreciseSettings& s) {
  settings_ = s;
  rig_.generator->BenchTakes(s);
  const iqtone::dsp::StreamSource& source = rig_.generator->Source();
  meter_.SettingsChanged(source.Rate(), source.Format(), false);
}

void RemoteInstrument::Reset() {
  rig_.Stop();
  profileFile_.clear();
  profileRate_ = 0;
  if (input_ != nullptr) input_->SetEnabled(false);
  Apply(BenchStartSettings());
}

iqtone::scpi::Session& RemoteInstrument::SessionOf(int client) {
  auto& s = sessions_[client];
  if (!s) s = std::make_unique<iqtone::scpi::Session>(tree_);
  return *s;
}

void RemoteInstrument::Message(int client, const QByteArray& line) {
  iqtone::scpi::Session& s = SessionOf(client);
  s.Run(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
  if (s.Waiting()) {
    if (!resume_.isActive()) resume_.start();
    return;
  }
  Done(client);
}

void RemoteInstrument::Done(int client) {
  const std::string out = SessionOf(client).TakeOutput();
  emit answer(client, QByteArray(out.data(), static_cast<qsizetype>(out.size())));
}

void RemoteInstrument::Overrun(int client) {
  SessionOf(client).Errors().Push(iqtone::scpi::kInputBufferOverrun);
}

void RemoteInstrument::Closed(int client) { sessions_.erase(client); }

void RemoteInstrument::ResumeWaiting() {
  bool any = false;
  for (auto& [client, s] : sessions_) {
    if (!s->Waiting()) continue;
    s->Resume();
    if (s->Waiting()) {
      any = true;
    } else {
      Done(client);
    }
  }
  if (!any) resume_.stop();
}
