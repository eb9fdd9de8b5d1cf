#include "audio/rtaudiooutputstream.h"

#include <QTimer>
#include <algorithm>
#include <cstring>
#include <string>

#include "audio/buffering.h"
#include "audio/callbackobserver.h"
#include "audio/rtaudiodevices.h"

using namespace iqtone::audio;
using namespace iqtone::audio::rt;

namespace {

// Whether an open on api takes 24-bit samples widened to 32 bits. RtAudio's 24-bit samples are
// packed in three bytes, as the source gives them, but RtAudio 5 hands them to an ALSA device
// that takes 24 bits in four bytes (S24_LE) as they are, which plays noise.
bool Widens24(RtAudio::Api api, Encoding encoding) {
  return api == RtAudio::LINUX_ALSA && encoding == Encoding::kS24;
}

RtAudioFormat SampleFormatOf(RtAudio::Api api, Encoding encoding) {
  if (Widens24(api, encoding)) return RTAUDIO_SINT32;
  switch (encoding) {
    case Encoding::kF32:
      return RTAUDIO_FLOAT32;
    case Encoding::kU8:
      return RTAUDIO_SINT8;  // converted in the callback
    case Encoding::kS24:
      return RTAUDIO_SINT24;  // packed in three bytes, as the source gives them
    case Encoding::kS32:
      return RTAUDIO_SINT32;
    case Encoding::kS16:
      break;
  }
  return RTAUDIO_SINT16;
}

const RtAudio::Api kApis[] = {RtAudio::LINUX_PULSE, RtAudio::LINUX_ALSA};
constexpr int kAlsaApi = 1;  // ALSA's place in kApis

const char* ApiName(RtAudio::Api api) { return api == RtAudio::LINUX_PULSE ? "pulse" : "alsa"; }

#if IQTONE_RTAUDIO6
StreamError FromRtError(RtAudioErrorType type) {
  switch (type) {
    case RTAUDIO_NO_ERROR:
    case RTAUDIO_WARNING:
      return StreamError::kNone;
    case RTAUDIO_NO_DEVICES_FOUND:
    case RTAUDIO_DRIVER_ERROR:
    case RTAUDIO_SYSTEM_ERROR:
      return StreamError::kNoServer;
    case RTAUDIO_INVALID_DEVICE:
    case RTAUDIO_DEVICE_DISCONNECT:
      return StreamError::kNoDevice;
    case RTAUDIO_MEMORY_ERROR:
      return StreamError::kNoMemory;
    case RTAUDIO_INVALID_PARAMETER:
      return StreamError::kBadFormat;
    default:
      return StreamError::kOther;
  }
}
#else
StreamError FromRtError(RtAudioError::Type type) {
  switch (type) {
    case RtAudioError::WARNING:
    case RtAudioError::DEBUG_WARNING:
      return StreamError::kNone;
    case RtAudioError::NO_DEVICES_FOUND:
    case RtAudioError::DRIVER_ERROR:
    case RtAudioError::SYSTEM_ERROR:
      return StreamError::kNoServer;
    case RtAudioError::INVALID_DEVICE:
      return StreamError::kNoDevice;
    case RtAudioError::MEMORY_ERROR:
      return StreamError::kNoMemory;
    case RtAudioError::INVALID_PARAMETER:
      return StreamError::kBadFormat;
    default:
      return StreamError::kOther;
  }
}

// Errors of the running stream arrive here on RtAudio's thread; a registered handler keeps
// RtAudio from printing or throwing there. They show up as silence, nothing else is to be done.
void IgnoreStreamError(RtAudioError::Type, const std::string&) {}
#endif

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

RtAudioOutputStream::RtAudioOutputStream(Apis apis)
    : apis_(apis), context_(std::make_unique<QObject>()) {}

RtAudioOutputStream::~RtAudioOutputStream() {
  // The stream's thread must be gone before anything it reads goes away.
  closeStream();
}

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

StreamError RtAudioOutputStream::openStream(int apiIndex, unsigned int deviceId, bool byId) {
  const RtAudio::Api api = kApis[apiIndex];
  std::unique_ptr<RtAudio> rt;
  RtAudio::StreamParameters params;
  const iqtone::audio::StreamFormat& f = config_.format;
  const auto rate = static_cast<unsigned int>(f.rate);
  params.nChannels = static_cast<unsigned int>(f.channels);
  params.firstChannel = 0;
  RtAudio::StreamOptions options;
  options.streamName = kClientName;
  options.numberOfBuffers = iqtone::audio::kRtPeriods;
  unsigned int frames = std::max(64u, rate * iqtone::audio::kRtPeriodMs / 1000);
  const RtAudioFormat sampleFormat = SampleFormatOf(api, f.encoding);
  widen24_ = Widens24(api, f.encoding);  // read by the callback, which starts after this
#if IQTONE_RTAUDIO6
  rt = MakeRtAudio(api);
  if (rt->getCurrentApi() != api) return StreamError::kNoServer;
  if (byId) {
    params.deviceId = deviceId;
  } else {
    params.deviceId = rt->getDefaultOutputDevice();
    if (params.deviceId == 0) return StreamError::kNoServer;
  }
  const RtAudioErrorType err = rt->openStream(&params, nullptr, sampleFormat, rate, &frames,
                                              &RtAudioOutputStream::Callback, this, &options);
  if (err != RTAUDIO_NO_ERROR || !rt->isStreamOpen()) {
    lastDetail_ = QString::fromStdString(rt->getErrorText());
    return err != RTAUDIO_NO_ERROR ? FromRtError(err) : StreamError::kOther;
  }
  openName_ = QString::fromStdString(rt->getDeviceInfo(params.deviceId).name);
#else
  try {
    rt = MakeRtAudio(api);
    if (rt->getCurrentApi() != api) return StreamError::kNoServer;
    if (byId) {
      params.deviceId = deviceId;
    } else {
      if (rt->getDeviceCount() == 0) return StreamError::kNoServer;
      params.deviceId = rt->getDefaultOutputDevice();
    }
    rt->openStream(&params, nullptr, sampleFormat, rate, &frames, &RtAudioOutputStream::Callback,
                   this, &options, &IgnoreStreamError);
  } catch (const RtAudioError& e) {
    lastDetail_ = QString::fromStdString(e.getMessage());
    const StreamError kind = FromRtError(e.getType());
    return kind != StreamError::kNone ? kind : StreamError::kOther;
  }
  if (!rt->isStreamOpen()) return StreamError::kOther;
  try {
    // Kept from the probe made before the open: the device itself is busy now.
    openName_ = QString::fromStdString(rt->getDeviceInfo(params.deviceId).name);
  } catch (const RtAudioError&) {
    openName_.clear();
  }
#endif
  rt_ = std::move(rt);
  apiName_ = QString::fromLatin1(ApiName(api));
  return StreamError::kNone;
}

StreamError RtAudioOutputStream::openNamed(int apiIndex) {
  onDefault_ = false;
  openDefault_ = true;
  if (!deviceName_.isEmpty()) {
    const long id = FindOutput(OutputDevicesOf(kApis[apiIndex]), deviceName_);
    if (id >= 0) {
      openDefault_ = false;
      return openStream(apiIndex, static_cast<unsigned int>(id), true);
    }
    if (!fallBack_) return StreamError::kNoDevice;
    onDefault_ = true;
  }
  return openStream(apiIndex, 0, false);
}

StreamError RtAudioOutputStream::startStream() {
#if IQTONE_RTAUDIO6
  if (rt_->startStream() != RTAUDIO_NO_ERROR) {
    lastDetail_ = QString::fromStdString(rt_->getErrorText());
    return StreamError::kNoServer;
  }
#else
  try {
    rt_->startStream();
  } catch (const RtAudioError& e) {
    lastDetail_ = QString::fromStdString(e.getMessage());
    return StreamError::kNoServer;
  }
#endif
  return StreamError::kNone;
}

bool RtAudioOutputStream::open(const StreamConfig& config, iqtone::audio::StreamCallback* callback,
                               EventHandler onEvent) {
  lastDetail_.clear();
  lastErrorKind_ = StreamError::kNone;
  const iqtone::audio::StreamFormat& f = config.format;
  if (rt_) {
    lastErrorKind_ = StreamError::kBusy;
  } else if (config.direction != iqtone::audio::Direction::kOutput || f.channels < 1 ||
             f.channels > 2 || f.rate <= 0) {
    lastErrorKind_ = StreamError::kBadFormat;
  }
  if (lastErrorKind_ != StreamError::kNone) return false;
  config_ = config;
  callback_ = callback;
  onEvent_ = std::move(onEvent);
  deviceName_ = QString::fromStdString(config.device);
  fallBack_ = config.fallBackToDefault;
  frameBytes_ = static_cast<std::size_t>(f.bytesPerFrame());
  unsigned8_ = f.encoding == Encoding::kU8;
  running_.store(false);
  underruns_.store(0);
  ended_ = false;
  StreamError result = StreamError::kNoServer;
  const int apiCount = static_cast<int>(std::size(kApis));
  const int firstApi = apis_ == Apis::AlsaOnly ? kAlsaApi : 0;  // kApis: PulseAudio, then ALSA
  for (int a = firstApi; a < apiCount && !rt_; ++a) {
    if (Compiled(kApis[a])) result = openNamed(a);
  }
  if (rt_) result = startStream();
  if (result != StreamError::kNone) {
    closeStream();
    lastErrorKind_ = result;
    return false;
  }
  return true;
}

void RtAudioOutputStream::EndStream(RtAudio& rt) {
#if IQTONE_RTAUDIO6
  if (rt.isStreamRunning()) rt.abortStream();
  if (rt.isStreamOpen()) rt.closeStream();
#else
  try {
    if (rt.isStreamRunning()) rt.abortStream();
  } catch (const RtAudioError&) {
  }
  try {
    if (rt.isStreamOpen()) rt.closeStream();
  } catch (const RtAudioError&) {
  }
#endif
}

void RtAudioOutputStream::closeStream() {
  if (rt_) {
    EndStream(*rt_);
    rt_.reset();
  }
  running_.store(false);
  apiName_.clear();
  openName_.clear();
  onDefault_ = false;
}

void RtAudioOutputStream::close() {
  closeStream();
  ended_ = false;
  callback_ = nullptr;
}

void RtAudioOutputStream::start() {
  if (isOpen()) running_.store(true, std::memory_order_release);
}

void RtAudioOutputStream::pause() { running_.store(false, std::memory_order_release); }

void RtAudioOutputStream::setDevice(const std::string& device, bool fallBackToDefault) {
  const QString name = QString::fromStdString(device);
  deviceName_ = name;
  fallBack_ = fallBackToDefault;
  if (!isOpen() || apiName_ != QLatin1String(ApiName(RtAudio::LINUX_ALSA))) return;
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
  const long id = FindOutput(OutputDevicesOf(RtAudio::LINUX_ALSA), name);
  if (id < 0 && openDefault_) {
    onDefault_ = !name.isEmpty();
    return true;
  }
  // The callback thread ends with the old stream; the source goes on where it was on the new.
  EndStream(*rt_);
  std::unique_ptr<RtAudio> old = std::move(rt_);
  StreamError result = StreamError::kNoServer;
  if (id >= 0) result = openStream(kAlsaApi, static_cast<unsigned int>(id), true);
  openDefault_ = id < 0 || result != StreamError::kNone;
  onDefault_ = openDefault_ && !name.isEmpty();
  if (result != StreamError::kNone) result = openStream(kAlsaApi, 0, false);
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
