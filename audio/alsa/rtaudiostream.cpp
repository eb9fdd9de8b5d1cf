/*
 * Opens RtAudio on an ALSA device for either direction, starts its callback thread and ends it
 * again. open() checks the request, keeps it in members and goes through openNamed() and
 * openStream(); startStream() then sets the thread going, with the stream held until start()
 * raises running_. openStream() fills rt_ once a stream is open, so a null rt_ after the attempts
 * means that none opened. RtAudio 6 returns error codes where RtAudio 5 throws, and both end up as
 * a StreamError. What the callback reads is written while its thread is not running, except
 * running_, which is atomic.
 */
#include "audio/alsa/rtaudiostream.h"

#include <algorithm>
#include <string>

#include "audio/alsa/rtaudiodevices.h"
#include "audio/buffering.h"

using namespace iqtone::audio;
using namespace iqtone::audio::rt;

namespace {

// Whether an open on api takes 24-bit samples widened to 32 bits. RtAudio's 24-bit samples are
// packed in three bytes, as the source gives them, but RtAudio 5 hands them between its buffer
// and an ALSA device that takes 24 bits in four bytes (S24_LE) as they are, which is noise.
bool Widens24(RtAudio::Api api, Encoding encoding) {
  return api == RtAudio::LINUX_ALSA && encoding == Encoding::kS24;
}

RtAudioFormat SampleFormatOf(RtAudio::Api api, Encoding encoding) {
  if (Widens24(api, encoding)) return RTAUDIO_SINT32;
  switch (encoding) {
    case Encoding::kF32:
      return RTAUDIO_FLOAT32;
    case Encoding::kU8:
      // The bytes keep their size and differ by an offset of 128, so flipping the top bit is
      // enough: silence, 128, becomes 0.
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

// Tried in this order by open(), which stops at the first that opens. Functions taking an API
// index look it up here, so kAlsaApi must follow if ALSA's place changes.
const RtAudio::Api kApis[] = {RtAudio::LINUX_ALSA};
constexpr int kAlsaApi = 0;  // ALSA's place in kApis

const char* ApiName(RtAudio::Api api) { return api == RtAudio::LINUX_PULSE ? "pulse" : "alsa"; }

// Why an open failed, where the sound library did not say.
const char* Describe(StreamError error) {
  switch (error) {
    case StreamError::kNoServer:
      return "no sound device could be reached";
    case StreamError::kNoDevice:
      return "the device is not there";
    case StreamError::kBadFormat:
      return "the device cannot take this format";
    case StreamError::kNoMemory:
      return "out of memory";
    default:
      return "the device would not open";
  }
}

// The stream whose data callback this thread runs (RtAudio runs each stream on its own thread).
thread_local RtAudioStream* audioThreadStream = nullptr;

#if IQTONE_RTAUDIO6
// RtAudio 6 reports a device unplugged as an error of its own; it counts as kNoDevice, like an id
// that is not valid.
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
// RtAudio from printing or throwing there. The stream of that thread hears of them.
void OnStreamError(RtAudioError::Type type, const std::string&) {
  // Ordinary warnings are passed on, unlike debug ones. A thread that has not called
  // MarkAudioThread holds a null pointer here, so its errors are dropped.
  if (type == RtAudioError::DEBUG_WARNING) return;
  if (audioThreadStream != nullptr) audioThreadStream->audioError();
}
#endif

}  // namespace

// The callback is stored now and handed to RtAudio at each open, with this object's address as its
// user data. Destroying context_ cancels the timers that were posted with it as their context.
RtAudioStream::RtAudioStream(Direction direction, DataCallback dataCallback)
    : context_(std::make_unique<QObject>()), direction_(direction), dataCallback_(dataCallback) {}

RtAudioStream::~RtAudioStream() {
  // The stream's thread must be gone before anything it reads goes away.
  closeStream();
}

void RtAudioStream::MarkAudioThread(RtAudioStream* stream) noexcept { audioThreadStream = stream; }

int RtAudioStream::AlsaApi() { return kAlsaApi; }
const char* RtAudioStream::AlsaApiName() { return ApiName(RtAudio::LINUX_ALSA); }

// Works on a local RtAudio, so a failure at any step destroys it and leaves rt_ as it was.
// deviceId is ignored unless byId is set. The stream is open but not yet running on return.
StreamError RtAudioStream::openStream(int apiIndex, unsigned int deviceId, bool byId) {
  const RtAudio::Api api = kApis[apiIndex];
  const bool input = direction_ == Direction::kInput;
  std::unique_ptr<RtAudio> rt;
  RtAudio::StreamParameters params;
  const StreamFormat& f = config_.format;
  const auto rate = static_cast<unsigned int>(f.rate);
  params.nChannels = static_cast<unsigned int>(f.channels);
  params.firstChannel = 0;
  RtAudio::StreamParameters* out = input ? nullptr : &params;
  RtAudio::StreamParameters* in = input ? &params : nullptr;
  RtAudio::StreamOptions options;
  options.streamName = kClientName;
  options.numberOfBuffers = kRtPeriods;
  // 50 ms worth of frames, at least 64: 48000 Hz gives 2400, while 1000 Hz would give 50 and is
  // raised to 64. With four periods the card may hold about 200 ms.
  unsigned int frames = std::max(64u, rate * kRtPeriodMs / 1000);
  const RtAudioFormat sampleFormat = SampleFormatOf(api, f.encoding);
  // Must agree with sampleFormat, as both follow Widens24: a stereo 24-bit frame has 6 bytes at
  // the source but 8 in RtAudio's buffer.
  widen24_ = Widens24(api, f.encoding);  // read by the callback, which starts after this
  prepare();
#if IQTONE_RTAUDIO6
  rt = MakeRtAudio(api);
  if (rt->getCurrentApi() != api) return StreamError::kNoServer;
  if (byId) {
    params.deviceId = deviceId;
  } else {
    params.deviceId = input ? rt->getDefaultInputDevice() : rt->getDefaultOutputDevice();
    // RtAudio 6 numbers devices from 1, so 0 means there is none. In RtAudio 5 ids are indexes and
    // 0 is a real device, which is why that branch asks for the device count instead.
    if (params.deviceId == 0) return StreamError::kNoServer;
  }
  const RtAudioErrorType err =
      rt->openStream(out, in, sampleFormat, rate, &frames, dataCallback_, this, &options);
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
      params.deviceId = input ? rt->getDefaultInputDevice() : rt->getDefaultOutputDevice();
    }
    rt->openStream(out, in, sampleFormat, rate, &frames, dataCallback_, this, &options,
                   &OnStreamError);
  } catch (const RtAudioError& e) {
    lastDetail_ = QString::fromStdString(e.getMessage());
    const StreamError kind = FromRtError(e.getType());
    // An exception is a failed open whatever its type, so a warning, which maps to kNone, must not
    // be returned as success.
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

// onDefault_ tells that the default stands in for a named device; openDefault_ tells that the
// default was chosen at all. With no name, openDefault_ alone is true; with a missing name and
// fallBack_ set, both are.
StreamError RtAudioStream::openNamed(int apiIndex) {
  onDefault_ = false;
  openDefault_ = true;
  if (!deviceName_.isEmpty()) {
    const long id = FindDevice(DevicesOf(kApis[apiIndex], direction_), deviceName_);
    if (id >= 0) {
      openDefault_ = false;
      return openStream(apiIndex, static_cast<unsigned int>(id), true);
    }
    if (!fallBack_) return StreamError::kNoDevice;
    onDefault_ = true;
  }
  return openStream(apiIndex, 0, false);
}

// Needs rt_ set. A failure leaves the stream open in rt_, for the caller to end.
StreamError RtAudioStream::startStream() {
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

bool RtAudioStream::open(const StreamConfig& config, StreamCallback* callback,
                         EventHandler onEvent) {
  lastDetail_.clear();
  lastErrorKind_ = StreamError::kNone;
  const StreamFormat& f = config.format;
  // Tests rt_ rather than isOpen(): a stream that ended on its own still holds its RtAudio, and
  // needs close() before it can be opened again. A refused request leaves the current stream's
  // settings untouched.
  if (rt_) {
    lastErrorKind_ = StreamError::kBusy;
  } else if (config.direction != direction_ || f.channels < 1 || f.channels > 2 || f.rate <= 0) {
    lastErrorKind_ = StreamError::kBadFormat;
  }
  if (lastErrorKind_ != StreamError::kNone) return false;
  config_ = config;
  callback_ = callback;
  onEvent_ = std::move(onEvent);
  deviceName_ = QString::fromStdString(config.device);
  fallBack_ = config.fallBackToDefault;
  frameBytes_ = static_cast<std::size_t>(f.bytesPerFrame());
  running_.store(false);
  ended_ = false;
  // Stays the answer when none of the interfaces is compiled into RtAudio.
  StreamError result = StreamError::kNoServer;
  const int apiCount = static_cast<int>(std::size(kApis));
  for (int a = 0; a < apiCount && !rt_; ++a) {
    if (Compiled(kApis[a])) result = openNamed(a);
  }
  if (rt_) result = startStream();
  if (result != StreamError::kNone) {
    closeStream();
    lastErrorKind_ = result;
    // A library message, where there is one, is kept as the more exact; a missing named device,
    // for instance, has none and gets the text for kNoDevice.
    if (lastDetail_.isEmpty()) lastDetail_ = QString::fromLatin1(Describe(result));
    return false;
  }
  return true;
}

void RtAudioStream::EndStream(RtAudio& rt) {
#if IQTONE_RTAUDIO6
  // Aborting drops the queued periods, where stopping would first play them out.
  if (rt.isStreamRunning()) rt.abortStream();
  if (rt.isStreamOpen()) rt.closeStream();
#else
  try {
    if (rt.isStreamRunning()) rt.abortStream();
  } catch (const RtAudioError&) {
  }
  // Kept apart from the abort, so that an exception there does not skip the close, which ends the
  // callback thread.
  try {
    if (rt.isStreamOpen()) rt.closeStream();
  } catch (const RtAudioError&) {
  }
#endif
}

// Does nothing harmful when called twice or with nothing open. The last error and its message are
// left alone, so they outlive a failed open.
void RtAudioStream::closeStream() {
  if (rt_) {
    EndStream(*rt_);
    rt_.reset();
  }
  running_.store(false);
  apiName_.clear();
  openName_.clear();
  onDefault_ = false;
}

void RtAudioStream::close() {
  // Comes before callback_ is cleared, since the callback thread may be using that pointer until
  // it has ended.
  closeStream();
  ended_ = false;
  callback_ = nullptr;
}

void RtAudioStream::start() {
  // The release pairs with the acquire load in the output's render().
  if (isOpen()) running_.store(true, std::memory_order_release);
}

// Does not wait: a callback that has already seen the flag set may still finish its period after
// this returns.
void RtAudioStream::pause() { running_.store(false, std::memory_order_release); }
