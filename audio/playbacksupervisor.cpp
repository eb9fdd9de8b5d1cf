#include "audio/playbacksupervisor.h"

#include "audio/AudioIO.h"
#include "audio/soundsystem.h"
#include "audio/startheld.h"
#include "audio/waveoutadapter.h"

using iqtone::audio::DeviceInfo;
using iqtone::audio::Direction;
using iqtone::audio::SoundBackend;

namespace {

// Says so when the server plays the stream at another rate than the one it is made at: a
// precision signal through a resampler is no longer the signal that was set.
QString ResampleNote(const iqtone::audio::StreamInfo& info, const TAudioOut& out) {
  if (!out.DeviceOpen() || info.serverRate <= 0 || info.serverRate == out.FrameRate()) return {};
  return QStringLiteral("The server resamples %1 to %2 Hz")
      .arg(out.FrameRate())
      .arg(info.serverRate);
}

// What the backend said when it refused the last open for its rate (JACK runs at one): the
// user can mend that, where a generic line would leave them guessing. Empty otherwise.
QString RateRefusal(const WaveOutAdapter& device) {
  const iqtone::audio::AudioStream& stream = device.stream();
  if (stream.isOpen() || stream.lastErrorKind() != iqtone::audio::StreamError::kWrongRate) {
    return {};
  }
  return QString::fromStdString(stream.lastError());
}

}  // namespace

PlaybackSupervisor::PlaybackSupervisor(TAudioOut** ownerRef, const QString& device, QObject* parent)
    : QObject(parent), ownerRef_(ownerRef), chosen_(device) {
  TAudioOut* out = *ownerRef_;
  if (out->device() == nullptr) {
    auto made = std::make_unique<WaveOutAdapter>();
    adapter_ = made.get();
    system_ = made->sharedSystem();
    out->setDevice(std::move(made));
  }
  watch();
}

PlaybackSupervisor::PlaybackSupervisor(TAudioOut** ownerRef, WaveOutAdapter* adapter,
                                       const QString& device, QObject* parent)
    : QObject(parent), ownerRef_(ownerRef), adapter_(adapter), chosen_(device) {
  if (adapter_ != nullptr) system_ = adapter_->sharedSystem();
  watch();
}

void PlaybackSupervisor::watch() {
  if (WaveOutAdapter* a = adapter()) {
    // Until the device has been seen, a name that is not there plays on the default.
    a->setDeviceName(chosen_, true);
    const SoundBackend* server = system_->server();
    noServerSeen_ = server != nullptr && server->state() == SoundBackend::State::kGone;
    connect(system_.get(), &iqtone::audio::SoundSystem::changed, this, [this] {
      // After the device has taken the news in (it listens to the same news).
      QTimer::singleShot(0, this, [this] { check(Trigger::Change); });
      const bool wasAlsa = listsAlsa();
      const SoundBackend* server = system_->server();
      if (server != nullptr && server->state() == SoundBackend::State::kGone) {
        noServerSeen_ = true;
      }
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

WaveOutAdapter* PlaybackSupervisor::adapter() const {
  TAudioOut* out = *ownerRef_;
  return adapter_ != nullptr && out != nullptr && out->device() == adapter_ ? adapter_ : nullptr;
}

SoundBackend* PlaybackSupervisor::watched() const {
  SoundBackend* on = system_->route(chosen_.toStdString());
  return on == nullptr || on->role() == SoundBackend::Role::kFallback ? system_->server() : on;
}

bool PlaybackSupervisor::listsAlsa() const {
  // While no server has ever answered, the sound goes to ALSA, so its devices are the choice;
  // not yet while the first answer may still come.
  const WaveOutAdapter* a = adapter();
  const SoundBackend* server = a != nullptr ? system_->server() : nullptr;
  return server != nullptr && system_->fallback() != nullptr && !server->everReady() &&
         (noServerSeen_ || a->info().onFallback);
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

std::vector<DeviceInfo> PlaybackSupervisor::outputDevices() const {
  DeviceInfo byDefault;
  byDefault.description = "System default";
  std::vector<DeviceInfo> devices{byDefault};
  if (adapter() == nullptr) return devices;
  const SoundBackend* plain = listsAlsa() ? system_->fallback() : system_->server();
  for (const auto& backend : system_->backends()) {
    const bool named = backend->role() == SoundBackend::Role::kNamed &&
                       backend->state() == SoundBackend::State::kReady;
    if (backend.get() != plain && !named) continue;
    std::vector<DeviceInfo> more = backend->devices(Direction::kOutput);
    devices.insert(devices.end(), more.begin(), more.end());
  }
  return devices;
}

void PlaybackSupervisor::chooseOutputDevice(const QString& name) {
  chosen_ = name;
  seenChosen_ = false;
  chosenHuman_.clear();
  if (WaveOutAdapter* a = adapter()) a->setDeviceName(chosen_, true);
  check(Trigger::User);
}

void PlaybackSupervisor::restart() { iqtone::audio::StartHeld(ownerRef_); }

void PlaybackSupervisor::check(Trigger trigger) {
  TAudioOut* out = *ownerRef_;
  if (out == nullptr) return;
  WaveOutAdapter* device = adapter();
  SoundBackend* c = device != nullptr ? watched() : nullptr;
  if (c == nullptr) {
    // A device that says nothing about itself: all there is to go by is whether it is open.
    if (trigger == Trigger::Tick && wanted_ && !out->DeviceOpen()) restart();
    const bool silent = wanted_ && !out->DeviceOpen();
    setStatus(silent ? QStringLiteral("No sound output — retrying") : QString(),
              silent ? StatusKind::kFault : StatusKind::kNone);
    return;
  }

  // One attempt a second, kept up even while stopped, so the line tells the truth when START is
  // pressed. Never on a change: a failed attempt is a change, and that would be a tight loop.
  bool reconnecting = false;
  if (trigger == Trigger::Tick && c->state() == SoundBackend::State::kGone) {
    system_->reconnect();
    reconnecting = true;
  }
  const bool known =
      c->state() == SoundBackend::State::kReady && c->devicesKnown(Direction::kOutput);
  const iqtone::audio::StreamInfo info = device->info();
  const bool onAlsa = info.onFallback;

  QString text;
  bool mayStart = true;
  if (!chosen_.isEmpty() && known) {
    if (const auto found = c->findDevice(Direction::kOutput, chosen_.toStdString())) {
      chosenHuman_ = QString::fromStdString(found->description);
      if (!seenChosen_ || (!onAlsa && info.onDefaultInstead)) {
        // Seen from now on: if it goes, the sound waits for it rather than moving elsewhere;
        // and sound that went to the default meanwhile moves over now.
        seenChosen_ = true;
        device->setDeviceName(chosen_, false);
      }
    }
  }
  const QString who = chosenHuman_.isEmpty() ? chosen_ : chosenHuman_;
  if (onAlsa && info.onDefaultInstead) {
    text = QStringLiteral("Device '%1' not found — playing on the default").arg(chosen_);
  } else if (onAlsa) {
    text = QStringLiteral("No sound server — playing through ALSA");
  } else if (c->state() == SoundBackend::State::kGone) {
    text = QStringLiteral("No sound server");
  } else if (known && !chosen_.isEmpty() &&
             !c->hasDevice(Direction::kOutput, chosen_.toStdString())) {
    if (seenChosen_) {
      text = QStringLiteral("Device '%1' is gone").arg(who);
      mayStart = false;
    } else {
      text = QStringLiteral("Device '%1' not found — playing on the default").arg(who);
    }
  } else if (known && c->devices(Direction::kOutput).empty()) {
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
                   (trigger == Trigger::Change && c->state() == SoundBackend::State::kReady);
  if (retrying && mayStart && now) restart();
  // "Retrying" only while it is; a message about the default stands while it plays there.
  if (!text.isEmpty() && !text.contains(QStringLiteral(" — ")) && wanted_) {
    text += QStringLiteral(" — retrying");
  }
  // An open refused by a server that is there (busy, a format it will not take): nothing above
  // explains the silence, and the line must not stay empty while the retries go on.
  if (text.isEmpty() && retrying) text = RateRefusal(*device);
  if (text.isEmpty() && retrying) text = QStringLiteral("No sound output — retrying");
  if (!text.isEmpty()) return setStatus(text, StatusKind::kFault);
  text = ResampleNote(info, *out);
  setStatus(text, text.isEmpty() ? StatusKind::kNone : StatusKind::kNote);
}

void PlaybackSupervisor::setStatus(const QString& text, StatusKind kind) {
  if (text == status_) return;
  const StatusKind was = statusKind_;
  status_ = text;
  statusKind_ = kind;
  emit statusChanged(status_);
  sayChange(was, kind);
}

void PlaybackSupervisor::sayChange(StatusKind was, StatusKind now) {
  // A resampling note needs the sound playing: a fault that gives way to one has cleared too.
  if (was == StatusKind::kFault && now != StatusKind::kFault) {
    emit said(QStringLiteral("playing again"));
  }
  if (was == StatusKind::kNote && now == StatusKind::kNone) {
    // Not "playing again": the sound never stopped, only its rate changed (or it was stopped).
    const TAudioOut* out = *ownerRef_;
    emit said(out != nullptr && out->DeviceOpen()
                  ? QStringLiteral("the server no longer resamples: it plays at %1 Hz, the "
                                   "stream's own rate")
                        .arg(out->FrameRate())
                  : QStringLiteral("the server no longer resamples the stream"));
  }
  if (now != StatusKind::kNone) {
    QString line = status_;
    // "No sound server" goes on in lower case, "JACK runs at ..." as it is.
    if (line.size() < 2 || !line[1].isUpper()) line[0] = line[0].toLower();
    emit said(line);
  }
}
