#include "audio/soundsystem.h"

#include <QElapsedTimer>
#include <algorithm>
#include <map>

#include "audio/devicename.h"

namespace iqtone::audio {

namespace {

// The stream SoundSystem::makeStream gives: each open picks its backend by the rule, and keeps
// one stream per backend it has used, so a backend's stream lives on between opens as it would
// for an owner of its own (a server's stream keeps track of what the server still makes).
class RoutedStream : public AudioStream {
 public:
  RoutedStream(SoundSystem& system, Direction direction) : system_(system), direction_(direction) {}
  ~RoutedStream() override { close(); }

  bool open(const StreamConfig& config, StreamCallback* callback, EventHandler onEvent) override {
    if (isOpen()) {
      fail(StreamError::kBusy, "the stream is open already");
      return false;
    }
    active_ = nullptr;
    SoundBackend* backend = system_.route(config.device);
    if (backend == nullptr) {
      const DeviceName parsed = ParseDeviceName(config.device);
      fail(StreamError::kNoServer, parsed.backend.empty()
                                       ? std::string("no sound backend in this build")
                                       : "no " + parsed.backend + " backend in this build");
      return false;
    }
    if (tryOpen(backend, config, callback, onEvent)) return true;
    // No server, and none was ever there: the sound card itself, if the build has a way to it.
    SoundBackend* fallback = system_.fallback();
    if (backend->role() != SoundBackend::Role::kServer || backend->everReady() ||
        lastErrorKind_ != StreamError::kNoServer || fallback == nullptr) {
      return false;
    }
    return tryOpen(fallback, config, callback, std::move(onEvent));
  }
  void start() override {
    if (active_ != nullptr) active_->start();
  }
  void pause() override {
    if (active_ != nullptr) active_->pause();
  }
  void flush() override {
    if (active_ != nullptr) active_->flush();
  }
  void dataReady() override {
    if (active_ != nullptr) active_->dataReady();
  }
  void close() override {
    if (active_ != nullptr) active_->close();
  }
  void setDevice(const std::string& device, bool fallBackToDefault) override {
    if (active_ != nullptr) {
      active_->setDevice(device, fallBackToDefault || OnCard(activeBackend_));
    }
  }
  bool isOpen() const override { return active_ != nullptr && active_->isOpen(); }
  StreamInfo info() const override {
    if (active_ == nullptr) return StreamInfo{};
    StreamInfo info = active_->info();
    info.onFallback = active_->isOpen() && OnCard(activeBackend_);
    return info;
  }
  // A failed open's own; once open, what the stream of the open says of how it ended.
  std::string lastError() const override {
    return active_ != nullptr && !openFailed_ ? active_->lastError() : lastError_;
  }
  StreamError lastErrorKind() const override {
    return active_ != nullptr && !openFailed_ ? active_->lastErrorKind() : lastErrorKind_;
  }

 private:
  bool tryOpen(SoundBackend* backend, StreamConfig config, StreamCallback* callback,
               EventHandler onEvent) {
    std::unique_ptr<AudioStream>& stream = streams_[backend];
    if (!stream) stream = backend->makeStream(direction_);
    config.fallBackToDefault = config.fallBackToDefault || OnCard(backend);
    if (!stream->open(config, callback, std::move(onEvent))) {
      fail(stream->lastErrorKind(), stream->lastError());
      return false;
    }
    // What the stream reports goes on coming from the one that last opened.
    active_ = stream.get();
    activeBackend_ = backend;
    openFailed_ = false;
    lastErrorKind_ = StreamError::kNone;
    lastError_.clear();
    return true;
  }
  // On the card a device that is not there plays on the default whatever the owner asked: the
  // choice was made for a server's devices, which the card does not have.
  static bool OnCard(const SoundBackend* backend) {
    return backend->role() == SoundBackend::Role::kFallback;
  }
  void fail(StreamError kind, std::string message) {
    openFailed_ = true;
    lastErrorKind_ = kind;
    lastError_ = std::move(message);
  }

  SoundSystem& system_;
  Direction direction_;
  std::map<SoundBackend*, std::unique_ptr<AudioStream>> streams_;
  AudioStream* active_ = nullptr;  // the stream of the current (or else the last) open
  SoundBackend* activeBackend_ = nullptr;
  bool openFailed_ = false;  // the last open failed: its error is ours
  StreamError lastErrorKind_ = StreamError::kNone;
  std::string lastError_;
};

}  // namespace

SoundSystem::SoundSystem(std::vector<std::unique_ptr<SoundBackend>> backends, QObject* parent)
    : QObject(parent), backends_(std::move(backends)) {
  watch();
}

SoundSystem::~SoundSystem() = default;

void SoundSystem::watch() {
  for (const auto& backend : backends_) {
    connect(backend.get(), &SoundBackend::changed, this, &SoundSystem::changed);
  }
}

SoundBackend* SoundSystem::backend(std::string_view id) const {
  for (const auto& backend : backends_) {
    if (backend->id() == id) return backend.get();
  }
  return nullptr;
}

namespace {

SoundBackend* FirstOf(const std::vector<std::unique_ptr<SoundBackend>>& backends,
                      SoundBackend::Role role) {
  for (const auto& backend : backends) {
    if (backend->role() == role) return backend.get();
  }
  return nullptr;
}

}  // namespace

SoundBackend* SoundSystem::server() const {
  return FirstOf(backends_, SoundBackend::Role::kServer);
}

SoundBackend* SoundSystem::fallback() const {
  return FirstOf(backends_, SoundBackend::Role::kFallback);
}

bool SoundSystem::onFallback() const {
  const SoundBackend* s = server();
  if (fallback() == nullptr) return false;
  return s == nullptr || (!s->everReady() && s->state() == SoundBackend::State::kGone);
}

SoundBackend* SoundSystem::route(std::string_view device) const {
  const DeviceName parsed = ParseDeviceName(device);
  if (!parsed.backend.empty()) return backend(parsed.backend);
  SoundBackend* s = server();
  return s != nullptr && !onFallback() ? s : fallback();
}

std::vector<DeviceInfo> SoundSystem::devices(Direction direction) const {
  std::vector<DeviceInfo> all;
  if (SoundBackend* plain = route(std::string_view())) all = plain->devices(direction);
  for (const auto& backend : backends_) {
    if (backend->role() != SoundBackend::Role::kNamed) continue;
    if (backend->state() != SoundBackend::State::kReady) continue;
    std::vector<DeviceInfo> more = backend->devices(direction);
    all.insert(all.end(), more.begin(), more.end());
  }
  return all;
}

std::optional<DeviceInfo> SoundSystem::findDevice(Direction direction,
                                                  std::string_view given) const {
  SoundBackend* backend = route(given);
  if (backend == nullptr) return std::nullopt;
  return backend->findDevice(direction, given);
}

std::unique_ptr<AudioStream> SoundSystem::makeStream(Direction direction) {
  return std::make_unique<RoutedStream>(*this, direction);
}

void SoundSystem::reconnect() {
  for (const auto& backend : backends_) {
    if (backend->state() == SoundBackend::State::kGone) backend->reconnect();
  }
}

bool SoundSystem::waitSettled(int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  bool all = true;
  for (const auto& backend : backends_) {
    all = backend->waitSettled(std::max(0, timeoutMs - static_cast<int>(clock.elapsed()))) && all;
  }
  return all;
}

}  // namespace iqtone::audio
