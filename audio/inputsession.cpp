#include "audio/inputsession.h"

#include <algorithm>

#include "audio/capturequeue.h"
#include "audio/soundsystem.h"

using iqtone::audio::StreamEvent;
using iqtone::audio::StreamEventKind;

namespace {

constexpr int kBytesPerFrame = 8;  // two 32-bit floats

}  // namespace

InputSession::InputSession(QObject* parent)
    : QObject(parent),
      system_(iqtone::audio::MakeSoundSystem()),
      stream_(system_->makeStream(iqtone::audio::Direction::kInput)),
      ring_(kKeptFrames, kBytesPerFrame) {
  ring_.Restart(kBytesPerFrame);
  retry_.setInterval(kRetryMs);
  connect(&retry_, &QTimer::timeout, this, &InputSession::TryOpen);
  drain_.setInterval(kDrainMs);
  connect(&drain_, &QTimer::timeout, this, &InputSession::Drain);
  connect(system_.get(), &iqtone::audio::SoundSystem::changed, this, [this] {
    emit sourcesChanged();
    // After the stream has taken the news in (it listens to the same news): a server or a
    // source that is back is recorded at once, not at the next second.
    const iqtone::audio::SoundBackend* on = system_->route(device_.toStdString());
    if (on != nullptr && on->state() == iqtone::audio::SoundBackend::State::kReady) {
      QTimer::singleShot(0, this, &InputSession::TryOpen);
    }
  });
}

InputSession::~InputSession() { Close(); }

void InputSession::SetDevice(const QString& name) {
  // Close() adds the old device's losses to lostEarlier_, so the zero comes after it; the other
  // way round they would count against the new device.
  Close();
  device_ = name;
  lostEarlier_ = 0;
  NoteLost();
  if (enabled_) TryOpen();
}

void InputSession::SetEnabled(bool on) {
  enabled_ = on;
  if (!on) {
    Close();
    retry_.stop();
    SetStatus(QString());
    return;
  }
  retry_.start();
  TryOpen();
}

void InputSession::SetRate(std::int32_t rate) {
  if (rate == rate_) return;
  Close();
  rate_ = rate;
  if (enabled_) TryOpen();
}

void InputSession::Stamps(std::vector<iqtone::dsp::FrameStamp>& out) const {
  out.clear();
  // The queue starts afresh with the ring at each open, so both count frames alike.
  if (queue_) queue_->Stamps().Read(out);
}

std::uint64_t InputSession::LastGap() const { return queue_ ? queue_->LastGap() : 0; }

bool InputSession::Recording() const { return stream_->isOpen(); }

std::int32_t InputSession::ServerRate() const {
  return stream_->isOpen() ? stream_->info().serverRate : 0;
}

std::uint64_t InputSession::FramesLost() const {
  const std::uint64_t now = queue_ ? queue_->LostByDevice() + queue_->Overflowed() : 0;
  return lostEarlier_ + now;
}

void InputSession::TryOpen() {
  if (!enabled_ || stream_->isOpen()) return;
  // Two seconds of slack between the server's thread and this one; made once for a rate, not
  // at every attempt while the source is away.
  if (!queue_ || queueRate_ != rate_) {
    queue_ = std::make_unique<iqtone::audio::CaptureQueue>(
        std::max<std::size_t>(65536, 2 * static_cast<std::size_t>(rate_)), kBytesPerFrame);
    queueRate_ = rate_;
  }
  iqtone::audio::StreamConfig config;
  config.direction = iqtone::audio::Direction::kInput;
  config.device = device_.toStdString();
  config.format = {rate_, 2, iqtone::audio::Encoding::kF32};
  if (!stream_->open(config, queue_.get(), [this](const StreamEvent& e) { OnEvent(e); })) {
    // A source that is there but not at this rate (JACK runs at one) is not gone: its backend
    // says what to choose.
    if (stream_->lastErrorKind() == iqtone::audio::StreamError::kWrongRate) {
      SetStatus(QStringLiteral("Input '%1': %2")
                    .arg(Human(), QString::fromStdString(stream_->lastError())));
      return;
    }
    Gone();
    return;
  }
  stream_->start();
  ring_.Restart(kBytesPerFrame);
  ++restarts_;
  drain_.start();
  emit restarted();
}

void InputSession::Close() {
  if (stream_->isOpen()) {
    // Frames still in the queue reach the ring first; the Reset() below would drop them.
    Drain();
    stream_->close();
  }
  drain_.stop();
  if (queue_) {
    // No push can run once the stream is closed.
    lostEarlier_ += queue_->LostByDevice() + queue_->Overflowed();
    // Only after the counts are taken: with 200 frames lost in earlier opens and 300 in this one,
    // lostEarlier_ becomes 500 and the queue's share starts again from zero, so FramesLost() stays
    // at 500.
    queue_->Reset();
  }
}

void InputSession::Drain() {
  if (!queue_) return;
  queue_->Drain(
      [this](const std::uint8_t* bytes, std::size_t frames) { ring_.Write(bytes, frames); });
  NoteLost();
}

void InputSession::OnEvent(const StreamEvent& event) {
  switch (event.kind) {
    case StreamEventKind::kRunning:
      SetStatus(QString());
      break;
    case StreamEventKind::kRateDiffers:
      SetStatus(
          QStringLiteral("The server resamples %1 to %2 Hz").arg(rate_).arg(event.serverRate));
      break;
    case StreamEventKind::kDiscontinuity:
      NoteLost();
      break;
    case StreamEventKind::kServerLost:
    case StreamEventKind::kDeviceGone:
      // TryOpen() returns at once while the stream counts as open, so it is closed here for the
      // retries to work.
      Close();
      Gone();
      break;
    case StreamEventKind::kFailed:
      Close();
      SetStatus(QString::fromStdString(event.message) + QStringLiteral(" \u2014 retrying"));
      break;
  }
}

void InputSession::Gone() {
  SetStatus(QStringLiteral("Input '%1' is gone \u2014 retrying").arg(Human()));
}

QString InputSession::Human() const {
  if (device_.isEmpty()) return QStringLiteral("System default");
  const auto found = system_->findDevice(iqtone::audio::Direction::kInput, device_.toStdString());
  if (found && !found->description.empty()) return QString::fromStdString(found->description);
  return device_;
}

void InputSession::NoteLost() {
  const std::uint64_t lost = FramesLost();
  if (lost == lostShown_) return;
  lostShown_ = lost;
  emit framesLostChanged(lost);
}

void InputSession::SetStatus(const QString& text) {
  // A source that stays away sets the same text at each attempt; listeners hear of it once.
  if (text == status_) return;
  status_ = text;
  emit statusChanged(status_);
}
