#include "audio/rtaudiowaveout.h"

#include <RtAudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(RTAUDIO_VERSION_MAJOR) && RTAUDIO_VERSION_MAJOR >= 6
#define IQTONE_RTAUDIO6 1
#else
#define IQTONE_RTAUDIO6 0
#endif

namespace {

RtAudioFormat SampleFormatOf(const WAVEFORMATEX& f) {
  if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return RTAUDIO_FLOAT32;
  switch (f.wBitsPerSample) {
    case 8:
      return RTAUDIO_SINT8;
    case 24:
      return RTAUDIO_SINT24;  // packed in three bytes, as the buffers hold them
    case 32:
      return RTAUDIO_SINT32;
    default:
      return RTAUDIO_SINT16;
  }
}

// The callback period. Short enough that the server-side buffer stays well below one of the
// engine's buffers, long enough to cost next to nothing.
constexpr unsigned int kPeriodMs = 50;
// Periods the sound server may hold ahead of the output.
constexpr unsigned int kServerPeriods = 4;

const RtAudio::Api kApis[] = {RtAudio::LINUX_PULSE, RtAudio::LINUX_ALSA};

const char* ApiName(RtAudio::Api api) { return api == RtAudio::LINUX_PULSE ? "pulse" : "alsa"; }

bool Compiled(RtAudio::Api api) {
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  return std::find(apis.begin(), apis.end(), api) != apis.end();
}

#if IQTONE_RTAUDIO6
MMRESULT FromRtError(RtAudioErrorType type) {
  switch (type) {
    case RTAUDIO_NO_ERROR:
    case RTAUDIO_WARNING:
      return MMSYSERR_NOERROR;
    case RTAUDIO_NO_DEVICES_FOUND:
    case RTAUDIO_DRIVER_ERROR:
    case RTAUDIO_SYSTEM_ERROR:
      return MMSYSERR_NODRIVER;
    case RTAUDIO_INVALID_DEVICE:
    case RTAUDIO_DEVICE_DISCONNECT:
      return MMSYSERR_BADDEVICEID;
    case RTAUDIO_MEMORY_ERROR:
      return MMSYSERR_NOMEM;
    case RTAUDIO_INVALID_PARAMETER:
      return WAVERR_BADFORMAT;
    default:
      return MMSYSERR_ERROR;
  }
}
#else
MMRESULT FromRtError(RtAudioError::Type type) {
  switch (type) {
    case RtAudioError::WARNING:
    case RtAudioError::DEBUG_WARNING:
      return MMSYSERR_NOERROR;
    case RtAudioError::NO_DEVICES_FOUND:
    case RtAudioError::DRIVER_ERROR:
    case RtAudioError::SYSTEM_ERROR:
      return MMSYSERR_NODRIVER;
    case RtAudioError::INVALID_DEVICE:
      return MMSYSERR_BADDEVICEID;
    case RtAudioError::MEMORY_ERROR:
      return MMSYSERR_NOMEM;
    case RtAudioError::INVALID_PARAMETER:
      return WAVERR_BADFORMAT;
    default:
      return MMSYSERR_ERROR;
  }
}

// Errors of the running stream arrive here on RtAudio's thread; a registered handler keeps
// RtAudio from printing or throwing there. They show up as silence, nothing else is to be done.
void IgnoreStreamError(RtAudioError::Type, const std::string&) {}
#endif

std::unique_ptr<RtAudio> MakeRtAudio(RtAudio::Api api) {
#if IQTONE_RTAUDIO6
  auto rt = std::make_unique<RtAudio>(api, [](RtAudioErrorType, const std::string&) {});
#else
  auto rt = std::make_unique<RtAudio>(api);
#endif
  rt->showWarnings(false);
  return rt;
}

// The output devices of one API, in the library's order.
std::vector<unsigned int> OutputDevices(RtAudio& rt) {
  std::vector<unsigned int> ids;
#if IQTONE_RTAUDIO6
  const std::vector<unsigned int> all = rt.getDeviceIds();
#else
  std::vector<unsigned int> all;
  const unsigned int count = rt.getDeviceCount();
  for (unsigned int i = 0; i < count; ++i) all.push_back(i);
#endif
  for (unsigned int id : all) {
    const RtAudio::DeviceInfo info = rt.getDeviceInfo(id);
#if !IQTONE_RTAUDIO6
    if (!info.probed) continue;
#endif
    if (info.outputChannels > 0) ids.push_back(id);
  }
  return ids;
}

}  // namespace

RtAudioWaveOut::RtAudioWaveOut(Apis apis) : apis_(apis) {}

RtAudioWaveOut::~RtAudioWaveOut() {
  // The stream's thread must be gone before anything it reads goes away.
  closeStream();
}

QString RtAudioWaveOut::errorText(MMRESULT code) const { return WaveOutErrorText(code); }

int RtAudioWaveOut::Callback(void* output, void*, unsigned int frames, double, unsigned int,
                             void* self) {
  static_cast<RtAudioWaveOut*>(self)->render(static_cast<std::uint8_t*>(output), frames);
  return 0;
}

void RtAudioWaveOut::render(std::uint8_t* out, unsigned int frames) {
  const std::size_t want = static_cast<std::size_t>(frames) * frameBytes_;
  int expected = kFree;
  if (!owner_.compare_exchange_strong(expected, kAudio, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    // The GUI is handing the queue back (reset): never wait for it.
    std::memset(out, 0, want);
    return;
  }
  if (paused_.load(std::memory_order_acquire)) {
    std::memset(out, 0, want);
    owner_.store(kFree, std::memory_order_release);
    return;
  }
  std::size_t pos = 0;
  bool finishedAny = false;
  while (pos < want) {
    if (!hasCurrent_) {
      if (!pending_.pop(current_)) break;
      hasCurrent_ = true;
      offset_ = 0;
      // A trailing partial frame is not played: it would shift every later frame.
      usable_ = current_.length - current_.length % frameBytes_;
    }
    const std::size_t n = std::min(want - pos, usable_ - offset_);
    const std::uint8_t* src = current_.data + offset_;
    if (unsigned8_) {
      // Buffers hold unsigned 8-bit samples (128 is silence); the stream takes signed ones.
      for (std::size_t i = 0; i < n; ++i) out[pos + i] = static_cast<std::uint8_t>(src[i] ^ 0x80);
    } else if (n > 0) {
      std::memcpy(out + pos, src, n);
    }
    pos += n;
    offset_ += n;
    if (offset_ >= usable_) {
      finished_.push(current_.header);  // cannot fail: at most kMaxQueued buffers are in flight
      hasCurrent_ = false;
      finishedAny = true;
    }
  }
  if (pos < want) {
    std::memset(out + pos, 0, want - pos);
    if (started_.load(std::memory_order_relaxed)) {
      underruns_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  owner_.store(kFree, std::memory_order_release);
  if (finishedAny) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
}

void RtAudioWaveOut::takeOver() {
  int expected = kFree;
  // At most one callback's copying stands in the way.
  while (!owner_.compare_exchange_weak(expected, kGui, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
    expected = kFree;
    std::this_thread::yield();
  }
}

void RtAudioWaveOut::handBack() { owner_.store(kFree, std::memory_order_release); }

void RtAudioWaveOut::giveBack(WAVEHDR* header) {
  header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  --inFlight_;
  PostWaveOutMessage(target_, MM_WOM_DONE, handle_, header);
}

void RtAudioWaveOut::drainFinished() {
  if (wake_ >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
  }
  WAVEHDR* header = nullptr;
  while (finished_.pop(header)) giveBack(header);
}

MMRESULT RtAudioWaveOut::openStream(int apiIndex, std::uint32_t deviceId, bool byIndex) {
  const RtAudio::Api api = kApis[apiIndex];
  std::unique_ptr<RtAudio> rt;
  RtAudio::StreamParameters params;
  const WAVEFORMATEX& f = format_;
  params.nChannels = f.nChannels;
  params.firstChannel = 0;
  RtAudio::StreamOptions options;
  options.streamName = kClientName;
  options.numberOfBuffers = kServerPeriods;
  unsigned int frames = std::max(64u, f.nSamplesPerSec * kPeriodMs / 1000);
  const RtAudioFormat sampleFormat = SampleFormatOf(f);
#if IQTONE_RTAUDIO6
  rt = MakeRtAudio(api);
  if (rt->getCurrentApi() != api) return MMSYSERR_NODRIVER;
  if (byIndex) {
    params.deviceId = deviceId;
  } else {
    params.deviceId = rt->getDefaultOutputDevice();
    if (params.deviceId == 0) return MMSYSERR_NODRIVER;
  }
  const RtAudioErrorType err = rt->openStream(&params, nullptr, sampleFormat, f.nSamplesPerSec,
                                              &frames, &RtAudioWaveOut::Callback, this, &options);
  if (err != RTAUDIO_NO_ERROR || !rt->isStreamOpen()) {
    lastDetail_ = QString::fromStdString(rt->getErrorText());
    return err != RTAUDIO_NO_ERROR ? FromRtError(err) : MMSYSERR_ERROR;
  }
#else
  try {
    rt = MakeRtAudio(api);
    if (rt->getCurrentApi() != api) return MMSYSERR_NODRIVER;
    if (byIndex) {
      params.deviceId = deviceId;
    } else {
      if (rt->getDeviceCount() == 0) return MMSYSERR_NODRIVER;
      params.deviceId = rt->getDefaultOutputDevice();
    }
    rt->openStream(&params, nullptr, sampleFormat, f.nSamplesPerSec, &frames,
                   &RtAudioWaveOut::Callback, this, &options, &IgnoreStreamError);
  } catch (const RtAudioError& e) {
    lastDetail_ = QString::fromStdString(e.getMessage());
    const MMRESULT code = FromRtError(e.getType());
    return code != MMSYSERR_NOERROR ? code : MMSYSERR_ERROR;
  }
  if (!rt->isStreamOpen()) return MMSYSERR_ERROR;
#endif
  rt_ = std::move(rt);
  apiName_ = QString::fromLatin1(ApiName(api));
  return MMSYSERR_NOERROR;
}

MMRESULT RtAudioWaveOut::open(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX& format,
                              QObject* notify) {
  if (rt_) return MMSYSERR_ALLOCATED;
  if (!IsPlayableFormat(format, 384000)) return WAVERR_BADFORMAT;
  format_ = format;
  frameBytes_ = format.nBlockAlign;
  unsigned8_ = format.wBitsPerSample == 8;
  lastDetail_.clear();

  // State of an earlier open is gone; nothing runs on the audio side while closed.
  hasCurrent_ = false;
  Entry stale;
  while (pending_.pop(stale)) {
  }
  WAVEHDR* staleHeader = nullptr;
  while (finished_.pop(staleHeader)) {
  }
  inFlight_ = 0;
  paused_.store(false);
  started_.store(false);
  underruns_.store(0);

  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) return MMSYSERR_NOMEM;

  MMRESULT result = MMSYSERR_NODRIVER;
  const int apiCount = static_cast<int>(std::size(kApis));
  const int firstApi = apis_ == Apis::AlsaOnly ? 1 : 0;  // kApis: PulseAudio, then ALSA
  if (deviceId == WAVE_MAPPER) {
    for (int a = firstApi; a < apiCount && !rt_; ++a) {
      if (Compiled(kApis[a])) result = openStream(a, 0, false);
    }
  } else {
    // Device numbers run over the output devices of every API, PulseAudio's first.
    std::uint32_t index = deviceId;
    bool found = false;
    for (int a = firstApi; a < apiCount && !found; ++a) {
      if (!Compiled(kApis[a])) continue;
      std::vector<unsigned int> ids;
#if IQTONE_RTAUDIO6
      ids = OutputDevices(*MakeRtAudio(kApis[a]));
#else
      try {
        ids = OutputDevices(*MakeRtAudio(kApis[a]));
      } catch (const RtAudioError&) {
        ids.clear();
      }
#endif
      if (index < ids.size()) {
        found = true;
        result = openStream(a, ids[index], true);
      } else {
        index -= static_cast<std::uint32_t>(ids.size());
      }
    }
    if (!found) result = MMSYSERR_BADDEVICEID;
  }
  if (!rt_) {
    ::close(wake_);
    wake_ = -1;
    return result;
  }

  notifier_ = std::make_unique<QSocketNotifier>(wake_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this] { drainFinished(); });
  target_ = notify;
  handle_ = NewWaveOutHandle();
#if IQTONE_RTAUDIO6
  if (rt_->startStream() != RTAUDIO_NO_ERROR) {
    lastDetail_ = QString::fromStdString(rt_->getErrorText());
    closeStream();
    return MMSYSERR_NODRIVER;
  }
#else
  try {
    rt_->startStream();
  } catch (const RtAudioError& e) {
    lastDetail_ = QString::fromStdString(e.getMessage());
    closeStream();
    return MMSYSERR_NODRIVER;
  }
#endif
  *handle = handle_;
  PostWaveOutMessage(target_, MM_WOM_OPEN, handle_);
  return MMSYSERR_NOERROR;
}

void RtAudioWaveOut::closeStream() {
  if (rt_) {
#if IQTONE_RTAUDIO6
    if (rt_->isStreamRunning()) rt_->abortStream();
    if (rt_->isStreamOpen()) rt_->closeStream();
#else
    try {
      if (rt_->isStreamRunning()) rt_->abortStream();
    } catch (const RtAudioError&) {
    }
    try {
      if (rt_->isStreamOpen()) rt_->closeStream();
    } catch (const RtAudioError&) {
    }
#endif
    rt_.reset();
  }
  notifier_.reset();
  if (wake_ >= 0) {
    ::close(wake_);
    wake_ = -1;
  }
  apiName_.clear();
}

MMRESULT RtAudioWaveOut::prepare(WAVEHDR* header) { return PrepareHeader(rt_ != nullptr, header); }

MMRESULT RtAudioWaveOut::unprepare(WAVEHDR* header) {
  return UnprepareHeader(rt_ != nullptr, header);
}

MMRESULT RtAudioWaveOut::write(WAVEHDR* header) {
  if (const MMRESULT r = CheckWritable(rt_ != nullptr, header)) return r;
  if (inFlight_ >= kMaxQueued) return MMSYSERR_NOMEM;
  header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  pending_.push(Entry{header, header->lpData, header->dwBufferLength});
  ++inFlight_;
  started_.store(true, std::memory_order_relaxed);
  return MMSYSERR_NOERROR;
}

MMRESULT RtAudioWaveOut::pause() {
  if (!rt_) return MMSYSERR_INVALHANDLE;
  paused_.store(true, std::memory_order_release);
  return MMSYSERR_NOERROR;
}

MMRESULT RtAudioWaveOut::restart() {
  if (!rt_) return MMSYSERR_INVALHANDLE;
  paused_.store(false, std::memory_order_release);
  return MMSYSERR_NOERROR;
}

MMRESULT RtAudioWaveOut::reset() {
  if (!rt_) return MMSYSERR_INVALHANDLE;
  takeOver();
  // Finished ones first, then the one in progress, then those not yet begun: the order played.
  drainFinished();
  if (hasCurrent_) {
    hasCurrent_ = false;
    giveBack(current_.header);
  }
  Entry entry;
  while (pending_.pop(entry)) giveBack(entry.header);
  started_.store(false, std::memory_order_relaxed);
  handBack();
  return MMSYSERR_NOERROR;
}

MMRESULT RtAudioWaveOut::close() {
  if (!rt_) return MMSYSERR_INVALHANDLE;
  drainFinished();
  if (inFlight_ > 0) return WAVERR_STILLPLAYING;
  closeStream();
  PostWaveOutMessage(target_, MM_WOM_CLOSE, handle_);
  target_.clear();
  return MMSYSERR_NOERROR;
}
