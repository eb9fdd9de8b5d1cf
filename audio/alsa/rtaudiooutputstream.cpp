#include "audio/alsa/rtaudiooutputstream.h"

#include <QTimer>
#include <cstring>
#include <string>

#include "audio/alsa/rtaudiodevices.h"
#include "audio/callbackobserver.h"

using namespace iqtone::audio;
using namespace iqtone::audio::rt;

namespace {

// Widens `samples` packed 24-bit samples at the start of buf to 32 bits each, in place: from
// the last one back, so no sample is overwritten before it is read.
void Widen24InPlace(std::uint8_t* buf, std::size_t samples) {
  for (std::size_t i = samples; i-- > 0;) {
    const std::uint8_t b0 = buf[3 * i], b1 = buf[3 * i + 1], b2 = buf[3 * i + 2];
    std::uint8_t* d = buf + 4 * i;
    d[3] = b2;
    d[2] = b1;
    d[1] = b0;
    d[0] = 0;
  }
}

}  // namespace

RtAudioOutputStream::RtAudioOutputStream()
    : RtAudioStream(Direction::kOutput, &RtAudioOutputStream::Callback) {}

bool RtAudioOutputStream::open(const StreamConfig& config, StreamCallback* callback,
                               EventHandler onEvent) {
  underruns_.store(0);
  return RtAudioStream::open(config, callback, std::move(onEvent));
}

void RtAudioOutputStream::prepare() { unsigned8_ = config_.format.encoding == Encoding::kU8; }

int RtAudioOutputStream::Callback(void* output, void*, unsigned int frames, double, unsigned int,
                                  void* self) {
  const iqtone::audio::ObservedCallback observed;
  static_cast<RtAudioOutputStream*>(self)->render(static_cast<std::uint8_t*>(output), frames);
  return 0;
}

void RtAudioOutputStream::render(std::uint8_t* out, unsigned int frames) {
  std::size_t got = 0;
  if (running_.load(std::memory_order_acquire)) {
    got = callback_->pull(out, frames);
    if (got < frames) underruns_.fetch_add(1, std::memory_order_relaxed);
  }
  const std::size_t bytes = got * frameBytes_;
  // The source gives unsigned 8-bit samples (128 is silence); RtAudio takes signed ones.
  if (unsigned8_) {
    for (std::size_t i = 0; i < bytes; ++i) out[i] ^= 0x80;
  }
  if (widen24_) Widen24InPlace(out, bytes / 3);
  const std::size_t outFrame = widen24_ ? frameBytes_ / 3 * 4 : frameBytes_;
  std::memset(out + got * outFrame, 0, (frames - got) * outFrame);
}

void RtAudioOutputStream::setDevice(const std::string& device, bool fallBackToDefault) {
  const QString name = QString::fromStdString(device);
  deviceName_ = name;
  fallBack_ = fallBackToDefault;
  if (!isOpen() || apiName() != QLatin1String(AlsaApiName())) return;
  // The device in use cannot be probed while we hold it, so it is recognised by its name.
  if (!name.isEmpty() && (name == openName_ || name == DescribeAlsaDevice(openName_))) {
    onDefault_ = false;
    return;
  }
  if (moveTo(name)) return;
  // Nothing to play on: the stream has ended, and its owner hears so once back in its loop.
  ended_ = true;
  running_.store(false);
  QTimer::singleShot(0, context_.get(), [this] {
    StreamEvent event;
    event.kind = StreamEventKind::kFailed;
    event.message = lastDetail_.toStdString();
    if (onEvent_) onEvent_(event);
  });
}

bool RtAudioOutputStream::moveTo(const QString& name) {
  const long id = FindDevice(DevicesOf(RtAudio::LINUX_ALSA, Direction::kOutput), name);
  if (id < 0 && openDefault_) {
    onDefault_ = !name.isEmpty();
    return true;
  }
  // The callback thread ends with the old stream; the source goes on where it was on the new.
  EndStream(*rt_);
  std::unique_ptr<RtAudio> old = std::move(rt_);
  StreamError result = StreamError::kNoServer;
  if (id >= 0) result = openStream(AlsaApi(), static_cast<unsigned int>(id), true);
  openDefault_ = id < 0 || result != StreamError::kNone;
  onDefault_ = openDefault_ && !name.isEmpty();
  if (result != StreamError::kNone) result = openStream(AlsaApi(), 0, false);
  if (result == StreamError::kNone) result = startStream();
  if (result == StreamError::kNone) return true;
  if (rt_) EndStream(*rt_);
  rt_ = std::move(old);
  lastErrorKind_ = result;
  return false;
}

StreamInfo RtAudioOutputStream::info() const {
  StreamInfo info;
  info.deviceName = openName_.toStdString();
  info.onDefaultInstead = onDefault_;
  info.serverRate = rt_ ? config_.format.rate : 0;
  info.underruns = underruns_.load(std::memory_order_relaxed);
  return info;
}
