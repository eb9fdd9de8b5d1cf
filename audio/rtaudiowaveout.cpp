#include "audio/rtaudiowaveout.h"

#include <RtAudio.h>
#include <alsa/asoundlib.h>

#include <QObject>
#include <algorithm>
#include <cstdlib>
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

// Whether an open on api takes 24-bit samples widened to 32 bits. RtAudio's 24-bit samples are
// packed in three bytes, as the buffers hold them, but RtAudio 5 hands them to an ALSA device
// that takes 24 bits in four bytes (S24_LE) as they are, which plays noise.
bool Widens24(RtAudio::Api api, const WAVEFORMATEX& f) {
  return api == RtAudio::LINUX_ALSA && f.wFormatTag == WAVE_FORMAT_PCM && f.wBitsPerSample == 24;
}

RtAudioFormat SampleFormatOf(RtAudio::Api api, const WAVEFORMATEX& f) {
  if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return RTAUDIO_FLOAT32;
  if (Widens24(api, f)) return RTAUDIO_SINT32;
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

struct DeviceEntry {
  unsigned int id;
  QString name;
};

// The output devices of one API, in the library's order. RtAudio 5 probes each by opening it:
// one that another program (or our own open) holds is left out.
std::vector<DeviceEntry> OutputDevices(RtAudio& rt) {
  std::vector<DeviceEntry> devices;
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
    if (info.outputChannels > 0) devices.push_back({id, QString::fromStdString(info.name)});
  }
  return devices;
}

// The output devices of api, none when the library cannot say.
std::vector<DeviceEntry> OutputDevicesOf(RtAudio::Api api) {
#if IQTONE_RTAUDIO6
  std::unique_ptr<RtAudio> rt = MakeRtAudio(api);
  if (rt->getCurrentApi() != api) return {};
  return OutputDevices(*rt);
#else
  try {
    std::unique_ptr<RtAudio> rt = MakeRtAudio(api);
    if (rt->getCurrentApi() != api) return {};
    return OutputDevices(*rt);
  } catch (const RtAudioError&) {
    return {};
  }
#endif
}

// What RtAudio calls ALSA's "default" device, the one the system's configuration chooses.
#if IQTONE_RTAUDIO6
constexpr const char* kAlsaDefault = "Default ALSA Device";
#else
constexpr const char* kAlsaDefault = "default";
#endif

// RtAudio 5 names a card's device "hw:<card name>,<device>"; people know it by the card's name
// and the device's own, as ALSA reports them ("USB Audio CODEC: USB Audio"). Other names (all of
// RtAudio 6's) are already the ones people see.
QString DescribeAlsaDevice(const QString& name) {
  const qsizetype comma = name.lastIndexOf(QLatin1Char(','));
  if (!name.startsWith(QLatin1String("hw:")) || comma < 0) return name;
  const QString card = name.mid(3, comma - 3);
  bool isNumber = false;
  const int device = name.mid(comma + 1).toInt(&isNumber);
  if (!isNumber) return name;
  int index = -1;
  while (snd_card_next(&index) == 0 && index >= 0) {
    char* cardName = nullptr;
    if (snd_card_get_name(index, &cardName) < 0) continue;
    const bool same = card == QString::fromUtf8(cardName);
    std::free(cardName);
    if (!same) continue;
    snd_ctl_t* ctl = nullptr;
    const std::string hw = "hw:" + std::to_string(index);
    if (snd_ctl_open(&ctl, hw.c_str(), SND_CTL_NONBLOCK) < 0) return card;
    snd_pcm_info_t* info = nullptr;
    snd_pcm_info_alloca(&info);
    snd_pcm_info_set_device(info, static_cast<unsigned int>(device));
    snd_pcm_info_set_subdevice(info, 0);
    snd_pcm_info_set_stream(info, SND_PCM_STREAM_PLAYBACK);
    QString pcm;
    if (snd_ctl_pcm_info(ctl, info) == 0) pcm = QString::fromUtf8(snd_pcm_info_get_name(info));
    snd_ctl_close(ctl);
    return pcm.isEmpty() || pcm == card ? card : card + QStringLiteral(": ") + pcm;
  }
  return name;
}

// The device that given names, by RtAudio's name first, then by description; -1 for none.
long FindOutput(const std::vector<DeviceEntry>& devices, const QString& given) {
  if (given.isEmpty()) return -1;
  for (const DeviceEntry& d : devices) {
    if (d.name == given) return static_cast<long>(d.id);
  }
  for (const DeviceEntry& d : devices) {
    if (DescribeAlsaDevice(d.name) == given) return static_cast<long>(d.id);
  }
  return -1;
}

constexpr int kAlsaApi = 1;  // ALSA's place in kApis

}  // namespace

RtAudioWaveOut::RtAudioWaveOut(Apis apis) : apis_(apis) {}

QList<RtAudioWaveOut::Output> RtAudioWaveOut::AlsaOutputs(const QString& inUse) {
  QList<Output> outputs;
  if (!Compiled(RtAudio::LINUX_ALSA)) return outputs;
  bool inUseListed = inUse.isEmpty() || inUse == QLatin1String(kAlsaDefault);
  for (const DeviceEntry& d : OutputDevicesOf(RtAudio::LINUX_ALSA)) {
    if (d.name == QLatin1String(kAlsaDefault)) continue;
    outputs.append({d.name, DescribeAlsaDevice(d.name)});
    inUseListed = inUseListed || d.name == inUse;
  }
  // A card's device is busy while we play on it, so RtAudio cannot probe it then.
  if (!inUseListed) outputs.append({inUse, DescribeAlsaDevice(inUse)});
  return outputs;
}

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
  // Bytes of the buffers to play, and where a byte count of them lands in out.
  const std::size_t want = static_cast<std::size_t>(frames) * frameBytes_;
  const auto at = [this](std::size_t bytes) { return widen24_ ? bytes / 3 * 4 : bytes; };
  int expected = kFree;
  if (!owner_.compare_exchange_strong(expected, kAudio, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    // The GUI is handing the queue back (reset): never wait for it.
    std::memset(out, 0, at(want));
    return;
  }
  if (paused_.load(std::memory_order_acquire)) {
    std::memset(out, 0, at(want));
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
    } else if (widen24_) {
      // n is whole frames, so whole samples: each becomes the top three bytes of 32 bits.
      for (std::size_t i = 0; i < n; i += 3) {
        std::uint8_t* d = out + at(pos + i);
        d[0] = 0;
        d[1] = src[i];
        d[2] = src[i + 1];
        d[3] = src[i + 2];
      }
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
    std::memset(out + at(pos), 0, at(want) - at(pos));
    if (started_.load(std::memory_order_relaxed)) {
      underruns_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  owner_.store(kFree, std::memory_order_release);
  if (finishedAny) wakeup_.wake();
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
  wakeup_.clear();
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
  const RtAudioFormat sampleFormat = SampleFormatOf(api, f);
  widen24_ = Widens24(api, f);  // read by the callback, which starts after this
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
#if IQTONE_RTAUDIO6
  openName_ = QString::fromStdString(rt->getDeviceInfo(params.deviceId).name);
#else
  try {
    // Kept from the probe made before the open: the device itself is busy now.
    openName_ = QString::fromStdString(rt->getDeviceInfo(params.deviceId).name);
  } catch (const RtAudioError&) {
    openName_.clear();
  }
#endif
  rt_ = std::move(rt);
  apiName_ = QString::fromLatin1(ApiName(api));
  return MMSYSERR_NOERROR;
}

MMRESULT RtAudioWaveOut::openNamed(int apiIndex) {
  onDefault_ = false;
  openDefault_ = true;
  if (apiIndex == kAlsaApi && !deviceName_.isEmpty()) {
    const long id = FindOutput(OutputDevicesOf(RtAudio::LINUX_ALSA), deviceName_);
    if (id >= 0) {
      openDefault_ = false;
      return openStream(apiIndex, static_cast<std::uint32_t>(id), true);
    }
    onDefault_ = true;
  }
  return openStream(apiIndex, 0, false);
}

MMRESULT RtAudioWaveOut::startStream() {
#if IQTONE_RTAUDIO6
  if (rt_->startStream() != RTAUDIO_NO_ERROR) {
    lastDetail_ = QString::fromStdString(rt_->getErrorText());
    return MMSYSERR_NODRIVER;
  }
#else
  try {
    rt_->startStream();
  } catch (const RtAudioError& e) {
    lastDetail_ = QString::fromStdString(e.getMessage());
    return MMSYSERR_NODRIVER;
  }
#endif
  return MMSYSERR_NOERROR;
}

void RtAudioWaveOut::setDeviceName(const QString& name) {
  deviceName_ = name;
  if (!rt_ || lost_ != MMSYSERR_NOERROR || apiName_ != QLatin1String(ApiName(RtAudio::LINUX_ALSA)))
    return;
  // The device in use cannot be probed while we hold it, so it is recognised by its name.
  if (!name.isEmpty() && (name == openName_ || name == DescribeAlsaDevice(openName_))) {
    onDefault_ = false;
    return;
  }
  const long id = FindOutput(OutputDevicesOf(RtAudio::LINUX_ALSA), name);
  if (id < 0 && openDefault_) {
    onDefault_ = !name.isEmpty();
    return;
  }
  // The callback thread ends with the old stream; the queue, with the buffer in progress, waits
  // for the new one and goes on there from the same frame.
  EndStream(*rt_);
  std::unique_ptr<RtAudio> old = std::move(rt_);
  MMRESULT result = MMSYSERR_NODRIVER;
  if (id >= 0) result = openStream(kAlsaApi, static_cast<std::uint32_t>(id), true);
  openDefault_ = id < 0 || result != MMSYSERR_NOERROR;
  onDefault_ = openDefault_ && !name.isEmpty();
  if (result != MMSYSERR_NOERROR) result = openStream(kAlsaApi, 0, false);
  if (result == MMSYSERR_NOERROR) result = startStream();
  if (result == MMSYSERR_NOERROR) return;
  // Nothing to play on: as with a lost device, the queue is given back in order and the open
  // waits to be closed.
  if (rt_) EndStream(*rt_);
  rt_ = std::move(old);
  lost_ = result;
  reset();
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

  if (!wakeup_.open([this] { drainFinished(); })) return MMSYSERR_NOMEM;

  lost_ = MMSYSERR_NOERROR;
  onDefault_ = false;
  openDefault_ = deviceId == WAVE_MAPPER;
  MMRESULT result = MMSYSERR_NODRIVER;
  const int apiCount = static_cast<int>(std::size(kApis));
  const int firstApi = apis_ == Apis::AlsaOnly ? kAlsaApi : 0;  // kApis: PulseAudio, then ALSA
  if (deviceId == WAVE_MAPPER) {
    for (int a = firstApi; a < apiCount && !rt_; ++a) {
      if (Compiled(kApis[a])) result = openNamed(a);
    }
  } else {
    // Device numbers run over the output devices of every API, PulseAudio's first.
    std::uint32_t index = deviceId;
    bool found = false;
    for (int a = firstApi; a < apiCount && !found; ++a) {
      if (!Compiled(kApis[a])) continue;
      const std::vector<DeviceEntry> devices = OutputDevicesOf(kApis[a]);
      if (index < devices.size()) {
        found = true;
        result = openStream(a, devices[index].id, true);
      } else {
        index -= static_cast<std::uint32_t>(devices.size());
      }
    }
    if (!found) result = MMSYSERR_BADDEVICEID;
  }
  if (!rt_) {
    wakeup_.close();
    return result;
  }

  target_ = notify;
  handle_ = NewWaveOutHandle();
  if (const MMRESULT started = startStream()) {
    closeStream();
    return started;
  }
  *handle = handle_;
  PostWaveOutMessage(target_, MM_WOM_OPEN, handle_);
  return MMSYSERR_NOERROR;
}

void RtAudioWaveOut::EndStream(RtAudio& rt) {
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

void RtAudioWaveOut::closeStream() {
  if (rt_) {
    EndStream(*rt_);
    rt_.reset();
  }
  wakeup_.close();
  apiName_.clear();
  openName_.clear();
  onDefault_ = false;
}

MMRESULT RtAudioWaveOut::prepare(WAVEHDR* header) { return PrepareHeader(rt_ != nullptr, header); }

MMRESULT RtAudioWaveOut::unprepare(WAVEHDR* header) {
  return UnprepareHeader(rt_ != nullptr, header);
}

MMRESULT RtAudioWaveOut::write(WAVEHDR* header) {
  if (const MMRESULT r = CheckWritable(rt_ != nullptr, header)) return r;
  if (lost_ != MMSYSERR_NOERROR) return lost_;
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
