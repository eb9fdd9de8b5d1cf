#include "audio/alsa/alsabackend.h"

#include <alsa/asoundlib.h>

#include <algorithm>

#include "audio/alsa/rtaudiodevices.h"
#include "audio/alsa/rtaudioinputstream.h"
#include "audio/alsa/rtaudiooutputstream.h"

namespace iqtone::audio {

namespace {

// ALSA prints every failed probe to standard error itself. Without a server an open is retried
// every second, and the status line already says what is wrong: the library stays quiet.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// A stream of this backend, which tells it when it goes, so the devices it holds stay listed.
template <class Stream>
class TrackedStream : public Stream {
 public:
  TrackedStream(std::function<void(const RtAudioStream*)> forget) : forget_(std::move(forget)) {}
  ~TrackedStream() override { forget_(this); }

 private:
  std::function<void(const RtAudioStream*)> forget_;
};

}  // namespace

AlsaBackend::AlsaBackend() { snd_lib_error_set_handler(&QuietAlsa); }

AlsaBackend::~AlsaBackend() = default;

SoundBackend::State AlsaBackend::state() const {
  return rt::Compiled(RtAudio::LINUX_ALSA) ? State::kReady : State::kGone;
}

std::vector<DeviceInfo> AlsaBackend::devices(Direction direction) const {
  std::vector<DeviceInfo> list = rt::AlsaDevices(direction);
  for (const RtAudioStream* stream : streams_) {
    const QString held = stream->openDeviceName();
    if (held.isEmpty() || held == QLatin1String(rt::kAlsaDefault)) continue;
    if (stream->direction() != direction) continue;
    const std::string name = held.toStdString();
    const bool listed =
        std::any_of(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.name == name; });
    if (!listed) {
      list.push_back({name, rt::DescribeAlsaDevice(held).toStdString(), direction, false, 0, id()});
    }
  }
  return list;
}

std::unique_ptr<AudioStream> AlsaBackend::makeStream(Direction direction) {
  auto forget = [this](const RtAudioStream* stream) { this->forget(stream); };
  std::unique_ptr<RtAudioStream> stream;
  if (direction == Direction::kOutput) {
    stream = std::make_unique<TrackedStream<RtAudioOutputStream>>(forget);
  } else {
    stream = std::make_unique<TrackedStream<RtAudioInputStream>>(forget);
  }
  streams_.push_back(stream.get());
  return stream;
}

void AlsaBackend::forget(const RtAudioStream* stream) {
  streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
}

}  // namespace iqtone::audio
