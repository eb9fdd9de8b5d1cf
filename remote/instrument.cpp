#include "remote/instrument.h"

#include <QElapsedTimer>
#include <utility>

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
constexpr int kSliceMs = 4;

}  // namespace

RemoteInstrument::RemoteInstrument(const GeneratorRig& rig, QObject* parent)
    : QObject(parent), rig_(rig), meter_(&rig.generator->Tap(), &rig.generator->Source(), [rig] {
        return rig.UnplayedFrames();
      }) {
  const iqtone::engine::StreamSource& source = rig_.generator->Source();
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
  // What the window's status line says of the sound goes to every client's queue as well.
  if (rig_.supervisor != nullptr) {
    connect(rig_.supervisor, &PlaybackSupervisor::statusChanged, this, [this](const QString& text) {
      for (auto& [client, s] : sessions_) QueueSoundProblem(*s, text);
    });
  }
}

// A device or a server that is not there, as the supervisor words it for the status line; the
// server resampling is no fault of the instrument's and is said on standard error alone.
void RemoteInstrument::QueueSoundProblem(iqtone::scpi::Session& s, const QString& text) {
  if (text.isEmpty() || text.startsWith(QStringLiteral("The server resamples"))) return;
  QString ascii = text;
  ascii.replace(QStringLiteral(" \u2014 "), QStringLiteral("; "));
  s.Errors().Push(iqtone::scpi::kHardwareMissing, ascii.toStdString(),
                  iqtone::scpi::ErrorQueue::kOwnDetailChars);
}

// Members are destroyed in reverse order of declaration, so the sessions go before the tree they
// were built on, and the input meter before input_, which is a child of this object and is deleted
// by QObject's destructor.
RemoteInstrument::~RemoteInstrument() = default;

QByteArray RemoteInstrument::Identity() {
  return QByteArrayLiteral("iqtone,iqtone,0,") + QByteArrayLiteral(IQTONE_VERSION);
}

void RemoteInstrument::Apply(const iqtone::dsp::PreciseSettings& s) {
  settings_ = s;
  rig_.generator->BenchTakes(s);
  const iqtone::engine::StreamSource& source = rig_.generator->Source();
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
  if (!s) {
    s = std::make_unique<iqtone::scpi::Session>(tree_);
    // A client that comes after the news hears it all the same.
    if (rig_.supervisor != nullptr) QueueSoundProblem(*s, rig_.supervisor->status());
    // However long a line, the window's thread gives others a turn every few milliseconds.
    s->SetSlice(std::chrono::milliseconds(kSliceMs));
  }
  return *s;
}

void RemoteInstrument::Message(int client, const QByteArray& line) {
  iqtone::scpi::Session& s = SessionOf(client);
  QElapsedTimer cost;
  cost.start();
  s.Run(std::string_view(line.constData(), static_cast<std::size_t>(line.size())));
  costNs_[client] += cost.nsecsElapsed();
  if (s.Waiting()) {
    if (!resume_.isActive()) resume_.start();
    return;
  }
  Done(client);
}

void RemoteInstrument::Done(int client) {
  const std::string out = SessionOf(client).TakeOutput();
  const qint64 cost = std::exchange(costNs_[client], 0);
  emit answer(client, QByteArray(out.data(), static_cast<qsizetype>(out.size())), cost);
}

void RemoteInstrument::Overrun(int client) {
  SessionOf(client).Errors().Push(iqtone::scpi::kInputBufferOverrun);
}

void RemoteInstrument::Closed(int client) {
  const auto s = sessions_.find(client);
  if (s == sessions_.end()) return;
  // A read still running is waited for here; it is bounded by the profile's size cap.
  profileReads_.erase(s->second.get());
  sessions_.erase(s);
  costNs_.erase(client);
}

void RemoteInstrument::ResumeWaiting() {
  bool any = false;
  for (auto& [client, s] : sessions_) {
    if (!s->Waiting()) continue;
    QElapsedTimer cost;
    cost.start();
    s->Resume();
    costNs_[client] += cost.nsecsElapsed();
    if (s->Waiting()) {
      any = true;
    } else {
      Done(client);
    }
  }
  if (!any) resume_.stop();
}
