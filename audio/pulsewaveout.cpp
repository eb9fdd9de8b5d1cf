#include "audio/pulsewaveout.h"

#include <QTimer>
#include <algorithm>
#include <array>
#include <cstring>

namespace {

pa_sample_format_t SampleFormatOf(const WAVEFORMATEX& f) {
  if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return PA_SAMPLE_FLOAT32LE;
  switch (f.wBitsPerSample) {
    case 8:
      return PA_SAMPLE_U8;
    case 24:
      return PA_SAMPLE_S24LE;
    case 32:
      return PA_SAMPLE_S32LE;
    default:
      return PA_SAMPLE_S16LE;
  }
}

std::atomic<void (*)(bool)> callbackObserver{nullptr};

// The stream as desktop mixers show it. The role says what kind of sound this is, and policy
// modules act on it: "music" and "video" streams get corked or ducked when a call comes in, and
// an "event" is a short notification. A measurement signal must not be cut or lowered behind
// the user's back, and "production" (sound made for a production or measuring tool) is the
// role that no stock policy touches.
pa_proplist* StreamProperties() {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "two-tone I/Q signal");
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  pa_proplist_sets(props, PA_PROP_MEDIA_ICON_NAME, "iqtone");
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "iqtone");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "iqtone");
  return props;
}

}  // namespace

PulseWaveOut::PulseWaveOut(std::shared_ptr<PulseConnection> connection)
    : connection_(connection ? std::move(connection) : std::make_shared<PulseConnection>()),
      listener_(std::make_unique<QObject>()) {
  QObject::connect(connection_.get(), &PulseConnection::changed, listener_.get(),
                   [this] { onConnectionChanged(); });
  QObject::connect(connection_.get(), &PulseConnection::streamsSettled, listener_.get(),
                   [this] { startStream(); });
}

PulseWaveOut::~PulseWaveOut() {
  // The stream's callbacks must be gone before anything they read goes away.
  connection_->lock();
  dropStream();
  connection_->unlock();
  wakeup_.close();
}

void PulseWaveOut::SetCallbackObserver(void (*observer)(bool entering)) {
  callbackObserver.store(observer);
}

QString PulseWaveOut::errorText(MMRESULT code) const {
  switch (code) {
    case MMSYSERR_NODRIVER:
      return loss_ == Loss::ServerGone ? QStringLiteral("The sound server has gone away.")
                                       : QStringLiteral("No sound server could be reached.");
    case MMSYSERR_BADDEVICEID:
      return loss_ == Loss::DeviceGone
                 ? QStringLiteral("The sound output device has gone away.")
                 : QStringLiteral("The chosen sound output device is not there.");
    default:
      return WaveOutErrorText(code);
  }
}

MMRESULT PulseWaveOut::open(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX& format,
                            QObject* notify) {
  if (open_) return MMSYSERR_ALLOCATED;
  if (!IsPlayableFormat(format, PA_RATE_MAX)) return WAVERR_BADFORMAT;
  loss_ = Loss::None;
  const PulseConnection::State state = connection_->state();
  if (state == PulseConnection::State::Unreachable) {
    // One new attempt per open: a START pressed after the server came back plays at once.
    connection_->reconnect();
    return MMSYSERR_NODRIVER;
  }
  if (deviceId != WAVE_MAPPER) {
    // Device numbers index the server's output devices.
    const QList<PulseConnection::Sink> sinks = connection_->sinks();
    if (deviceId >= static_cast<std::uint32_t>(sinks.size())) return MMSYSERR_BADDEVICEID;
    sinkName_ = sinks[static_cast<qsizetype>(deviceId)].name;
  }
  if (!fallBack_ && state == PulseConnection::State::Ready && connection_->sinksKnown() &&
      !connection_->hasSink(sinkName_)) {
    return MMSYSERR_BADDEVICEID;
  }

  format_ = format;
  frameBytes_ = format.nBlockAlign;
  // State of an earlier open is gone; no stream exists while closed.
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
  serverUnderflows_.store(0);
  lost_.store(0);
  handedBack_ = false;
  onDefault_ = false;

  if (!wakeup_.open([this] { drainFinished(); })) return MMSYSERR_NOMEM;
  target_ = notify;
  handle_ = NewWaveOutHandle();
  open_ = true;
  // While the connection is still being made the stream follows once it is ready; the buffers
  // written meanwhile wait in the queue.
  startStream();
  *handle = handle_;
  PostWaveOutMessage(target_, MM_WOM_OPEN, handle_);
  return MMSYSERR_NOERROR;
}

void PulseWaveOut::startStream() {
  if (!open_ || handedBack_ || stream_ != nullptr) return;
  // Only once the server's devices are known: a device that is not there ends the open as lost
  // rather than as a stream the server refuses.
  if (connection_->state() != PulseConnection::State::Ready || !connection_->sinksKnown()) return;
  // Streams of earlier opens the server is still making come first (see deleteWhenReady).
  if (connection_->streamsSettling() > 0) return;
  streamSink_ = connection_->findSink(sinkName_);
  onDefault_ = !sinkName_.isEmpty() && streamSink_.isEmpty();
  if (onDefault_ && !fallBack_) {
    markLost(Loss::DeviceGone);
    return;
  }
  connection_->lock();
  createStream();
  connection_->unlock();
}

void PulseWaveOut::createStream() {
  pa_context* context = connection_->context();
  if (stream_ != nullptr || context == nullptr ||
      pa_context_get_state(context) != PA_CONTEXT_READY) {
    return;
  }
  pa_sample_spec sample;
  sample.format = SampleFormatOf(format_);
  sample.rate = format_.nSamplesPerSec;
  sample.channels = static_cast<std::uint8_t>(format_.nChannels);
  pa_proplist* props = StreamProperties();
  stream_ = pa_stream_new_with_proplist(context, "two-tone I/Q signal", &sample, nullptr, props);
  pa_proplist_free(props);
  if (stream_ == nullptr) {
    lost_.store(static_cast<int>(Loss::ServerGone));
    wakeup_.wake();
    return;
  }
  // The queue on the server; a flush silences the output at once, so STOP does not wait for it.
  // With ADJUST_LATENCY the server splits the target between the device and the stream's queue:
  // PulseAudio gives the device (target - 2 requests) / 2, and PipeWire's PulseAudio service
  // asks the same of its graph as the stream's node latency, which sets the graph's cycle (its
  // quantum). A cycle a busy server starts late loses that cycle's sound, so the longer the
  // cycle, the more slack each one has and the fewer there are to miss: 400 ms with 50 ms
  // requests ask for 150 ms, which PipeWire's default limits turn into its longest cycle,
  // 2048 frames, where 150 ms asked for 25 ms and got 1024-frame cycles. The stream's queue
  // keeps the other 250 ms, and never less than 200 ms once a request is answered, so a sound
  // thread that a busy machine wakes late has as much time as a plain client's default queue
  // gives it (pacat: 200 ms filled 20 ms at a time).
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatencyMs * 1000, &sample));
  attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kRequestMs * 1000, &sample));
  // The engine hands over its whole lead at once, so the queue is never thin at a start; after
  // the server ran dry, waiting for a full queue again would only lengthen the gap.
  attr.prebuf = attr.minreq;
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int flags = PA_STREAM_ADJUST_LATENCY;
  if (paused_.load()) flags |= PA_STREAM_START_CORKED;
  // A device the user named is the one the signal must reach: the server must not move the
  // stream elsewhere when it goes, so its loss can be seen and said.
  if (!streamSink_.isEmpty()) flags |= PA_STREAM_DONT_MOVE;
  pa_stream_set_state_callback(stream_, &PulseWaveOut::StreamState, this);
  pa_stream_set_write_callback(stream_, &PulseWaveOut::StreamWrite, this);
  pa_stream_set_underflow_callback(stream_, &PulseWaveOut::StreamUnderflow, this);
  const QByteArray sink = streamSink_.toUtf8();
  if (pa_stream_connect_playback(stream_, streamSink_.isEmpty() ? nullptr : sink.constData(), &attr,
                                 static_cast<pa_stream_flags_t>(flags), nullptr, nullptr) < 0) {
    dropStream();
    lost_.store(static_cast<int>(Loss::ServerGone));
    wakeup_.wake();
  }
}

void PulseWaveOut::dropStream() {
  if (stream_ == nullptr) return;
  // No callback may come once the stream is let go (disconnecting reports a state change).
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  const pa_stream_state_t state = pa_stream_get_state(stream_);
  if (state == PA_STREAM_CREATING) {
    // Our reference goes with it.
    connection_->deleteWhenReady(stream_);
    stream_ = nullptr;
    return;
  }
  if (state == PA_STREAM_READY) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

std::optional<pa_buffer_attr> PulseWaveOut::grantedBufferAttr() const {
  std::optional<pa_buffer_attr> granted;
  connection_->lock();
  if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    if (const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_)) granted = *attr;
  }
  connection_->unlock();
  return granted;
}

void PulseWaveOut::cork(bool on) {
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  if (pa_operation* op = pa_stream_cork(stream_, on ? 1 : 0, nullptr, nullptr)) {
    pa_operation_unref(op);
  }
}

void PulseWaveOut::StreamState(pa_stream* s, void* self) {
  auto* me = static_cast<PulseWaveOut*>(self);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY: {
      // The stream was created with the pause state of that moment; catch up with a change
      // made while it was being set up.
      const bool corked = pa_stream_is_corked(s) == 1;
      if (corked != me->paused_.load()) me->cork(me->paused_.load());
      break;
    }
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
      // The server's connection gone: the server; otherwise the stream was killed or refused
      // (its device went away or was never there).
      pa_context* context = pa_stream_get_context(s);
      const bool serverUp = context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY;
      me->lost_.store(static_cast<int>(serverUp ? Loss::DeviceGone : Loss::ServerGone));
      me->wakeup_.wake();
      break;
    }
    default:
      break;
  }
}

void PulseWaveOut::StreamWrite(pa_stream*, std::size_t nbytes, void* self) {
  void (*observer)(bool) = callbackObserver.load(std::memory_order_relaxed);
  if (observer != nullptr) observer(true);
  static_cast<PulseWaveOut*>(self)->render(nbytes);
  if (observer != nullptr) observer(false);
}

void PulseWaveOut::StreamUnderflow(pa_stream*, void* self) {
  auto* me = static_cast<PulseWaveOut*>(self);
  me->serverUnderflows_.fetch_add(1, std::memory_order_relaxed);
  // The server ran dry before our data came: a gap in the output while it was meant to play.
  if (me->started_.load(std::memory_order_relaxed) &&
      !me->paused_.load(std::memory_order_relaxed)) {
    me->underruns_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::size_t PulseWaveOut::copyOut(std::uint8_t* out, std::size_t want, bool* finishedAny) {
  std::size_t pos = 0;
  while (pos < want) {
    if (!hasCurrent_) {
      if (!pending_.pop(current_)) break;
      hasCurrent_ = true;
      offset_ = 0;
      // A trailing partial frame is not played: it would shift every later frame.
      usable_ = current_.length - current_.length % frameBytes_;
    }
    const std::size_t n = std::min(want - pos, usable_ - offset_);
    if (n > 0) std::memcpy(out + pos, current_.data + offset_, n);
    pos += n;
    offset_ += n;
    if (offset_ >= usable_) {
      finished_.push(current_.header);  // cannot fail: at most kMaxQueued buffers are in flight
      hasCurrent_ = false;
      *finishedAny = true;
    }
  }
  return pos;
}

void PulseWaveOut::render(std::size_t nbytes) {
  // Paused: the request stays open and is answered at the restart, so no silence goes in.
  if (stream_ == nullptr || paused_.load(std::memory_order_acquire)) return;
  bool finishedAny = false;
  while (nbytes >= frameBytes_) {
    void* data = nullptr;
    std::size_t n = nbytes;
    if (pa_stream_begin_write(stream_, &data, &n) < 0 || data == nullptr) break;
    n -= n % frameBytes_;
    const std::size_t k = copyOut(static_cast<std::uint8_t*>(data), n, &finishedAny);
    if (k == 0) {
      // Nothing queued (the engine is late, or has not begun): the rest of the request stays
      // open and the next write answers it. Meanwhile the server plays on from its own queue;
      // only when that runs dry is there a gap, and the server says so (StreamUnderflow).
      pa_stream_cancel_write(stream_);
      break;
    }
    pa_stream_write(stream_, data, k, nullptr, 0, PA_SEEK_RELATIVE);
    nbytes -= k;
    if (k < n) break;
  }
  if (finishedAny) wakeup_.wake();
}

void PulseWaveOut::giveBack(WAVEHDR* header) {
  header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  --inFlight_;
  PostWaveOutMessage(target_, MM_WOM_DONE, handle_, header);
}

void PulseWaveOut::drainFinished() {
  wakeup_.clear();
  WAVEHDR* header = nullptr;
  while (finished_.pop(header)) giveBack(header);
  const int lost = lost_.load(std::memory_order_acquire);
  if (lost != 0 && !handedBack_) markLost(static_cast<Loss>(lost));
}

void PulseWaveOut::handBackEverything(bool flush) {
  // Finished ones first, then the one in progress, then those not yet begun: the order played.
  // Collected under the lock, posted after it, so the main loop's thread waits for no Qt call.
  std::array<WAVEHDR*, kMaxQueued + 1> order{};
  std::size_t count = 0;
  connection_->lock();
  if (flush && stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    // What the server still holds goes too, so a stop is heard at once.
    if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
  }
  WAVEHDR* header = nullptr;
  while (finished_.pop(header)) order[count++] = header;
  if (hasCurrent_) {
    hasCurrent_ = false;
    order[count++] = current_.header;
  }
  Entry entry;
  while (pending_.pop(entry)) order[count++] = entry.header;
  started_.store(false, std::memory_order_relaxed);
  connection_->unlock();
  for (std::size_t i = 0; i < count; ++i) giveBack(order[i]);
}

void PulseWaveOut::markLost(Loss why) {
  loss_ = why;
  handedBack_ = true;
  lost_.store(static_cast<int>(why));
  connection_->lock();
  dropStream();
  connection_->unlock();
  handBackEverything(false);
}

void PulseWaveOut::onConnectionChanged() {
  if (!open_ || handedBack_) return;
  switch (connection_->state()) {
    case PulseConnection::State::Ready:
      // An open made while connecting gets its stream now.
      startStream();
      break;
    case PulseConnection::State::Unreachable:
      markLost(Loss::ServerGone);
      break;
    default:
      break;
  }
}

void PulseWaveOut::setSinkName(const QString& name, bool fallBack) {
  sinkName_ = name;
  fallBack_ = fallBack;
  if (!open_ || handedBack_ || stream_ == nullptr) return;
  const QString sink = connection_->findSink(name);
  if (sink == streamSink_ && !(onDefault_ && !fallBack)) return;  // already there
  // A new stream on the other device goes on from the same place in the same queue; only what
  // the old one still held on the server (at most its queue) is skipped.
  connection_->lock();
  dropStream();
  connection_->unlock();
  startStream();
}

MMRESULT PulseWaveOut::prepare(WAVEHDR* header) { return PrepareHeader(open_, header); }

MMRESULT PulseWaveOut::unprepare(WAVEHDR* header) { return UnprepareHeader(open_, header); }

MMRESULT PulseWaveOut::write(WAVEHDR* header) {
  if (const MMRESULT r = CheckWritable(open_, header)) return r;
  const int lost = lost_.load(std::memory_order_acquire);
  if (lost != 0) {
    loss_ = static_cast<Loss>(lost);
    return loss_ == Loss::DeviceGone ? MMSYSERR_BADDEVICEID : MMSYSERR_NODRIVER;
  }
  if (inFlight_ >= kMaxQueued) return MMSYSERR_NOMEM;
  header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  pending_.push(Entry{header, header->lpData, header->dwBufferLength});
  ++inFlight_;
  started_.store(true, std::memory_order_relaxed);
  if (!paused_.load()) {
    // A request left open (the first one, or one the engine came late for): answer it now.
    connection_->lock();
    if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
      render(pa_stream_writable_size(stream_));
    }
    connection_->unlock();
  }
  return MMSYSERR_NOERROR;
}

MMRESULT PulseWaveOut::pause() {
  if (!open_) return MMSYSERR_INVALHANDLE;
  paused_.store(true, std::memory_order_release);
  // The server is told once the GUI thread is back in its event loop: a pause undone within the
  // same handler (START while playing pauses and resumes at once) then never reaches it, where
  // a cork and uncork in quick succession would leave a gap in the output. Meanwhile the
  // callback writes nothing, and the server plays what it holds.
  QTimer::singleShot(0, listener_.get(), [this] {
    if (!open_ || !paused_.load()) return;
    connection_->lock();
    cork(true);
    connection_->unlock();
  });
  return MMSYSERR_NOERROR;
}

MMRESULT PulseWaveOut::restart() {
  if (!open_) return MMSYSERR_INVALHANDLE;
  connection_->lock();
  paused_.store(false, std::memory_order_release);
  cork(false);
  // Requests that came while paused were left open: answer them now.
  if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    render(pa_stream_writable_size(stream_));
  }
  connection_->unlock();
  return MMSYSERR_NOERROR;
}

MMRESULT PulseWaveOut::reset() {
  if (!open_) return MMSYSERR_INVALHANDLE;
  handBackEverything(true);
  return MMSYSERR_NOERROR;
}

MMRESULT PulseWaveOut::close() {
  if (!open_) return MMSYSERR_INVALHANDLE;
  drainFinished();
  if (inFlight_ > 0) return WAVERR_STILLPLAYING;
  connection_->lock();
  dropStream();
  connection_->unlock();
  wakeup_.close();
  open_ = false;
  PostWaveOutMessage(target_, MM_WOM_CLOSE, handle_);
  target_.clear();
  return MMSYSERR_NOERROR;
}
