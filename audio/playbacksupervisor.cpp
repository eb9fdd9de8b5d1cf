#include "audio/playbacksupervisor.h"

#include "audio/AudioIO.h"
#include "audio/outputcontrol.h"
#include "audio/pulse/pulseconnection.h"

namespace {

// Says so when the server plays the stream at another rate than the one it is made at: a
// precision signal through a resampler is no longer the signal that was set.
QString ResampleNote(const iqtone::audio::StreamInfo& info, const TAudioOut& out) {
  if (!out.DeviceOpen() || info.serverRate <= 0 || info.serverRate == out.FrameRate()) return {};
  return QStringLiteral("The server resamples %1 to %2 Hz")
      .arg(out.FrameRate())
      .arg(info.serverRate);
}

}  // namespace

PlaybackSupervisor::PlaybackSupervisor(TAudioOut** ownerRef, const QString& device, QObject* parent)
    : QObject(parent), ownerRef_(ownerRef), chosen_(device) {
  TAudioOut* out = *ownerRef_;
  if (out->device() == nullptr) out->setDevice(MakeWaveOutDevice());
  if (OutputControl* control = this->control()) {
    connection_ = control->connection().get();
    // Until the device has been seen, a name that is not there plays on the default.
    control->chooseDevice(chosen_, true);
    noServerSeen_ = connection_->state() == PulseConnection::State::Unreachable;
    connect(connection_, &PulseConnection::changed, this, [this] {
      // After the device has taken the news in (it listens to the same signal).
      QTimer::singleShot(0, this, [this] { check(Trigger::Change); });
      const bool wasAlsa = listsAlsa();
      if (connection_->state() == PulseConnection::State::Unreachable) noServerSeen_ = true;
      // ALSA's devices do not change with each new attempt to reach a server (once a second):
      // the list is news when it becomes or stops being ALSA's, or when the server's changes.
      if (!wasAlsa || !listsAlsa()) emit outputDevicesChanged();
    });
  }
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, [this] { check(Trigger::Tick); });
  timer_.start();
}

PlaybackSupervisor::~PlaybackSupervisor() = default;

OutputControl* PlaybackSupervisor::control() const {
  TAudioOut* out = *ownerRef_;
  return out != nullptr && out->device() != nullptr ? out->device()->control() : nullptr;
}

bool PlaybackSupervisor::listsAlsa() const {
  // While no server has ever answered, the sound goes to ALSA, so its devices are the choice;
  // not yet while the first answer may still come.
  const OutputControl* c = control();
  return c != nullptr && connection_ != nullptr && !connection_->everReady() &&
         (noServerSeen_ || c->info().onFallback);
}

void PlaybackSupervisor::started() {
  // The window's START has just tried the device itself; the next attempts follow from here.
  const bool was = wanted_;
  wanted_ = true;
  check(Trigger::User);
  if (!was) emit wantedChanged(true);
}

void PlaybackSupervisor::stopped() {
  const bool was = wanted_;
  wanted_ = false;
  check(Trigger::User);
  if (was) emit wantedChanged(false);
}

QList<PlaybackSupervisor::OutputDevice> PlaybackSupervisor::outputDevices() const {
  QList<OutputDevice> devices{{QString(), QStringLiteral("System default")}};
  if (connection_ == nullptr) return devices;
  if (listsAlsa()) {
    for (const NamedOutput& o : control()->fallbackOutputs()) {
      devices.append({o.name, o.description});
    }
    return devices;
  }
  for (const PulseConnection::Sink& sink : connection_->sinks()) {
    devices.append({sink.name, sink.description});
  }
  return devices;
}

void PlaybackSupervisor::chooseOutputDevice(const QString& name) {
  chosen_ = name;
  seenChosen_ = false;
  chosenHuman_.clear();
  if (OutputControl* c = control()) c->chooseDevice(chosen_, true);
  check(Trigger::User);
}

void PlaybackSupervisor::restart() {
  // What START does: held while the buffers are filled and queued, then let go.
  TAudioOut* out = *ownerRef_;
  out->setPaused(true);
  out->Start(ownerRef_);
  out->setPaused(false);
}

void PlaybackSupervisor::check(Trigger trigger) {
  TAudioOut* out = *ownerRef_;
  if (out == nullptr) return;
  OutputControl* device = control();
  if (device == nullptr) {
    // A device that says nothing about itself: all there is to go by is whether it is open.
    if (trigger == Trigger::Tick && wanted_ && !out->DeviceOpen()) restart();
    setStatus(wanted_ && !out->DeviceOpen() ? QStringLiteral("No sound output — retrying")
                                            : QString());
    return;
  }

  PulseConnection* c = device->connection().get();
  // One attempt a second, kept up even while stopped, so the line tells the truth when START is
  // pressed. Never on a change: a failed attempt is a change, and that would be a tight loop.
  bool reconnecting = false;
  if (trigger == Trigger::Tick && c->state() == PulseConnection::State::Unreachable) {
    c->reconnect();
    reconnecting = true;
  }
  const bool known = c->state() == PulseConnection::State::Ready && c->sinksKnown();
  const iqtone::audio::StreamInfo info = device->info();
  const bool onAlsa = info.onFallback;

  QString text;
  bool mayStart = true;
  if (!chosen_.isEmpty() && known) {
    const QString sink = c->findSink(chosen_);
    if (!sink.isEmpty()) {
      for (const PulseConnection::Sink& s : c->sinks()) {
        if (s.name == sink) chosenHuman_ = s.description;
      }
      if (!seenChosen_ || (!onAlsa && info.onDefaultInstead)) {
        // Seen from now on: if it goes, the sound waits for it rather than moving elsewhere;
        // and sound that went to the default meanwhile moves over now.
        seenChosen_ = true;
        device->chooseDevice(chosen_, false);
      }
    }
  }
  const QString who = chosenHuman_.isEmpty() ? chosen_ : chosenHuman_;
  if (onAlsa && info.onDefaultInstead) {
    text = QStringLiteral("Device '%1' not found — playing on the default").arg(chosen_);
  } else if (onAlsa) {
    text = QStringLiteral("No sound server — playing through ALSA");
  } else if (c->state() == PulseConnection::State::Unreachable) {
    text = QStringLiteral("No sound server");
  } else if (known && !chosen_.isEmpty() && !c->hasSink(chosen_)) {
    if (seenChosen_) {
      text = QStringLiteral("Device '%1' is gone").arg(who);
      mayStart = false;
    } else {
      text = QStringLiteral("Device '%1' not found — playing on the default").arg(who);
    }
  } else if (known && c->sinks().isEmpty()) {
    text = QStringLiteral("No output device");
    mayStart = false;
  }
  // While a new attempt to reach a server that was there is under way, the playback waits for
  // its answer (a change, below) rather than opening into an attempt that may fail. While none
  // was ever seen, the open is what tries ALSA.
  if (reconnecting && c->everReady()) mayStart = false;
  const bool retrying = wanted_ && !out->DeviceOpen();
  // Every second, and at once when the server answers again.
  const bool now = trigger == Trigger::Tick ||
                   (trigger == Trigger::Change && c->state() == PulseConnection::State::Ready);
  if (retrying && mayStart && now) restart();
  // "Retrying" only while it is; a message about the default stands while it plays there.
  if (!text.isEmpty() && !text.contains(QStringLiteral(" — ")) && wanted_) {
    text += QStringLiteral(" — retrying");
  }
  if (text.isEmpty()) text = ResampleNote(info, *out);
  setStatus(text);
}

void PlaybackSupervisor::setStatus(const QString& text) {
  if (text == status_) return;
  status_ = text;
  emit statusChanged(status_);
}
