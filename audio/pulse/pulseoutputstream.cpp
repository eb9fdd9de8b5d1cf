#include "audio/pulse/pulseoutputstream.h"

#include <QTimer>

#include "audio/buffering.h"
#include "audio/callbackobserver.h"

using namespace iqtone::audio;

PulseOutputStream::PulseOutputStream(std::shared_ptr<PulseConnection> connection)
    : PulseStreamBase(std::move(connection)) {}

PulseOutputStream::~PulseOutputStream() { close(); }

bool PulseOutputStream::fail(StreamError kind, const char* text) {
  lastErrorKind_ = kind;
  lastError_ = text;
  return false;
}

pa_buffer_attr PulseOutputStream::BufferAttr(const StreamConfig& config,
                                             const pa_sample_spec& sample) {
  // What is written is heard about the target later; a flush silences the output at once, so
  // STOP does not wait for it. The server splits the target between the device (PipeWire: the
  // latency it asks of the graph) and the stream's queue, (target - 2 requests) / 2 for the
  // device. The default target is long enough that the device's share reaches the graph's
  // longest cycle (see audio/buffering.h): short cycles are the ones a loaded machine misses.
  const unsigned targetMs =
      config.latencyMs > 0 ? static_cast<unsigned>(config.latencyMs) : kServerTargetLatencyMs;
  const unsigned requestMs =
      config.periodMs > 0 ? static_cast<unsigned>(config.periodMs) : kServerRequestMs;
  const auto bytes = [&](unsigned ms) {
    return static_cast<std::uint32_t>(pa_usec_to_bytes(pa_usec_t{ms} * 1000, &sample));
  };
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = bytes(targetMs);
  // One request's worth starts the output: a late source's requests are left open rather than
  // padded, so the whole target may never be there at once; the rest follows as it comes.
  attr.prebuf = bytes(requestMs);
  attr.minreq = bytes(requestMs);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  return attr;
}

bool PulseOutputStream::open(const StreamConfig& config, iqtone::audio::StreamCallback* callback,
                             EventHandler onEvent) {
  if (open_) return fail(StreamError::kBusy, "The stream is open already.");
  const iqtone::audio::StreamFormat& f = config.format;
  if (config.direction != iqtone::audio::Direction::kOutput || f.channels < 1 || f.channels > 2 ||
      f.rate <= 0 || static_cast<std::uint32_t>(f.rate) > PA_RATE_MAX) {
    return fail(StreamError::kBadFormat, "The sound server cannot play this format.");
  }
  if (serverUnreachable()) return fail(StreamError::kNoServer, "No sound server could be reached.");
  sinkName_ = QString::fromStdString(config.device);
  fallBack_ = config.fallBackToDefault;
  if (!fallBack_ && connection_->state() == PulseConnection::State::Ready &&
      connection_->sinksKnown() && !connection_->hasSink(sinkName_)) {
    return fail(StreamError::kNoDevice, "The chosen sound output device is not there.");
  }
  if (!wakeup_.open([this] { onWake(); })) return fail(StreamError::kNoMemory, "No eventfd.");
  config_ = config;
  callback_ = callback;
  onEvent_ = std::move(onEvent);
  frameBytes_ = static_cast<std::size_t>(f.bytesPerFrame());
  running_.store(false);
  corked_.store(false);
  owed_.store(false);
  underruns_.store(0);
  serverUnderflows_.store(0);
  lost_.store(0);
  serverRate_.store(0);
  reportedRate_ = 0;
  onDefault_ = false;
  lastErrorKind_ = StreamError::kNone;
  lastError_.clear();
  open_ = true;
  // While the connection is still being made the stream follows once it is ready.
  startStream();
  return true;
}

void PulseOutputStream::startStream() {
  if (!open_ || stream_ != nullptr || !mayMakeStream(Direction::kOutput)) return;
  streamSink_ = connection_->findSink(sinkName_);
  onDefault_ = !sinkName_.isEmpty() && streamSink_.isEmpty();
  if (onDefault_ && !fallBack_) {
    lost_.store(static_cast<int>(StreamEventKind::kDeviceGone) + 1);
    wakeup_.wake();
    return;
  }
  connection_->lock();
  createStream();
  connection_->unlock();
}

void PulseOutputStream::createStream() {
  pa_context* context = readyContext();
  if (stream_ != nullptr || context == nullptr) return;
  const pa_sample_spec sample = PulseConnection::SampleSpecOf(config_.format);
  stream_ = PulseConnection::NewStream(context, "two-tone I/Q signal", sample);
  if (stream_ == nullptr) {
    lost_.store(static_cast<int>(StreamEventKind::kServerLost) + 1);
    wakeup_.wake();
    return;
  }
  pa_buffer_attr attr = BufferAttr(config_, sample);
  int flags = PA_STREAM_ADJUST_LATENCY;
  if (corked_.load()) flags |= PA_STREAM_START_CORKED;
  // A device the user named is the one the signal must reach: the server must not move the
  // stream elsewhere when it goes, so its loss can be seen and said.
  if (!streamSink_.isEmpty()) flags |= PA_STREAM_DONT_MOVE;
  pa_stream_set_state_callback(stream_, &PulseOutputStream::StreamState, this);
  pa_stream_set_write_callback(stream_, &PulseOutputStream::StreamWrite, this);
  pa_stream_set_underflow_callback(stream_, &PulseOutputStream::StreamUnderflow, this);
  pa_stream_set_moved_callback(stream_, &PulseOutputStream::StreamMoved, this);
  const QByteArray sink = streamSink_.toUtf8();
  if (pa_stream_connect_playback(stream_, streamSink_.isEmpty() ? nullptr : sink.constData(), &attr,
                                 static_cast<pa_stream_flags_t>(flags), nullptr, nullptr) < 0) {
    dropStream();
    lost_.store(static_cast<int>(StreamEventKind::kServerLost) + 1);
    wakeup_.wake();
  }
}

void PulseOutputStream::dropStream() {
  if (stream_ == nullptr) return;
  // No callback may come once the stream is let go (disconnecting reports a state change).
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  dropRateQuery();
  connection_->letGo(stream_);
  stream_ = nullptr;
}

void PulseOutputStream::StreamState(pa_stream* s, void* self) {
  auto* me = static_cast<PulseOutputStream*>(self);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY: {
      // The stream was created with the cork state of that moment; catch up with a change
      // made while it was being set up.
      const bool corked = pa_stream_is_corked(s) == 1;
      if (corked != me->corked_.load()) me->cork(me->corked_.load());
      me->queryServerRate(s);
      break;
    }
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
      // The server's connection gone: the server; otherwise the stream was killed or refused
      // (its device went away or was never there).
      pa_context* context = pa_stream_get_context(s);
      const bool serverUp = context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY;
      const StreamEventKind why =
          serverUp ? StreamEventKind::kDeviceGone : StreamEventKind::kServerLost;
      me->lost_.store(static_cast<int>(why) + 1);
      me->wakeup_.wake();
      break;
    }
    default:
      break;
  }
}

void PulseOutputStream::StreamWrite(pa_stream*, std::size_t nbytes, void* self) {
  const iqtone::audio::ObservedCallback observed;
  static_cast<PulseOutputStream*>(self)->render(nbytes);
}

void PulseOutputStream::StreamUnderflow(pa_stream*, void* self) {
  auto* me = static_cast<PulseOutputStream*>(self);
  me->serverUnderflows_.fetch_add(1, std::memory_order_relaxed);
  // The output ran dry: a gap, unless the stream was held (a queue that runs out after a pause
  // or a flush is what was asked for).
  if (me->running_.load(std::memory_order_acquire)) {
    me->underruns_.fetch_add(1, std::memory_order_relaxed);
  }
}

void PulseOutputStream::StreamMoved(pa_stream* s, void* self) {
  static_cast<PulseOutputStream*>(self)->queryServerRate(s);
}

void PulseOutputStream::queryServerRate(pa_stream* s) {
  dropRateQuery();
  rateQuery_ = pa_context_get_sink_info_by_index(pa_stream_get_context(s),
                                                 pa_stream_get_device_index(s), &SinkRate, this);
}

void PulseOutputStream::dropRateQuery() {
  if (rateQuery_ == nullptr) return;
  // Its callback must not come once the stream it asks about is let go.
  if (pa_operation_get_state(rateQuery_) == PA_OPERATION_RUNNING) pa_operation_cancel(rateQuery_);
  pa_operation_unref(rateQuery_);
  rateQuery_ = nullptr;
}

void PulseOutputStream::SinkRate(pa_context*, const pa_sink_info* info, int eol, void* self) {
  auto* me = static_cast<PulseOutputStream*>(self);
  if (eol != 0 || info == nullptr) return;
  me->serverRate_.store(static_cast<std::int32_t>(info->sample_spec.rate));
  me->wakeup_.wake();
}

void PulseOutputStream::render(std::size_t nbytes) {
  // Held: the request stays open and is answered at the start, so no silence goes in.
  if (stream_ == nullptr || !running_.load(std::memory_order_acquire)) return;
  while (nbytes >= frameBytes_) {
    void* data = nullptr;
    std::size_t n = nbytes;
    if (pa_stream_begin_write(stream_, &data, &n) < 0 || data == nullptr) break;
    n -= n % frameBytes_;
    if (n == 0) {
      pa_stream_cancel_write(stream_);
      break;
    }
    const std::size_t k =
        callback_->pull(static_cast<std::uint8_t*>(data), n / frameBytes_) * frameBytes_;
    if (k == 0) {
      pa_stream_cancel_write(stream_);
    } else {
      pa_stream_write(stream_, data, k, nullptr, 0, PA_SEEK_RELATIVE);
    }
    if (k < n) {
      // The source is late. Silence here would be a gap while the server still plays from its
      // queue: the rest of the request stays open until dataReady() or the next request.
      owed_.store(true, std::memory_order_relaxed);
      return;
    }
    nbytes -= n;
  }
  owed_.store(false, std::memory_order_relaxed);
}

void PulseOutputStream::dataReady() {
  if (!open_ || !owed_.load(std::memory_order_relaxed)) return;
  connection_->lock();
  if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    render(pa_stream_writable_size(stream_));
  }
  connection_->unlock();
}

void PulseOutputStream::onWake() {
  wakeup_.clear();
  if (!open_) return;
  const std::int32_t rate = serverRate_.load();
  if (rate != reportedRate_ && rate != 0) {
    reportedRate_ = rate;
    if (rate != config_.format.rate) {
      StreamEvent event;
      event.kind = StreamEventKind::kRateDiffers;
      event.serverRate = rate;
      if (onEvent_) onEvent_(event);
    }
  }
  const int lost = lost_.load(std::memory_order_acquire);
  if (lost != 0 && open_) end(static_cast<StreamEventKind>(lost - 1));
}

void PulseOutputStream::end(StreamEventKind why) {
  lost_.store(static_cast<int>(why) + 1);
  running_.store(false);
  connection_->lock();
  dropStream();
  connection_->unlock();
  open_ = false;
  StreamEvent event;
  event.kind = why;
  if (onEvent_) onEvent_(event);
}

void PulseOutputStream::setDevice(const std::string& device, bool fallBackToDefault) {
  sinkName_ = QString::fromStdString(device);
  fallBack_ = fallBackToDefault;
  if (!open_ || stream_ == nullptr) return;
  const QString sink = connection_->findSink(sinkName_);
  if (sink == streamSink_ && !(onDefault_ && !fallBack_)) return;  // already there
  // A new stream on the other device pulls on from where the old one stopped; only what the
  // old one still held on the server (at most its queue) is skipped.
  connection_->lock();
  dropStream();
  connection_->unlock();
  startStream();
}

void PulseOutputStream::start() {
  if (!open_) return;
  connection_->lock();
  running_.store(true, std::memory_order_release);
  if (corked_.exchange(false)) cork(false);
  // Requests that came while held were left open: answer them now.
  if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    render(pa_stream_writable_size(stream_));
  }
  connection_->unlock();
}

void PulseOutputStream::pause() {
  if (!open_) return;
  // Under the lock: once it is let go, no write callback is pulling.
  connection_->lock();
  running_.store(false, std::memory_order_release);
  connection_->unlock();
  corked_.store(true);
  // The server is told once the GUI thread is back in its event loop: a pause undone within the
  // same handler (START while playing pauses and resumes at once) then never reaches it, where
  // a cork and uncork in quick succession would leave a gap in the output. Meanwhile nothing
  // is written, and the server plays what it holds.
  QTimer::singleShot(0, listener_.get(), [this] {
    if (!open_ || !corked_.load()) return;
    connection_->lock();
    cork(true);
    connection_->unlock();
  });
}

void PulseOutputStream::flush() {
  if (!open_) return;
  connection_->lock();
  if (stream_ != nullptr && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    // A held stream is corked before its queue goes, not once the event loop comes round: an
    // emptied queue still playing is filled by the server, and PipeWire 0.3 fills with zero
    // bytes, which for 8-bit samples is a full-scale step rather than silence.
    if (corked_.load()) cork(true);
    if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
  }
  connection_->unlock();
}

void PulseOutputStream::close() {
  running_.store(false);
  connection_->lock();
  dropStream();
  connection_->unlock();
  wakeup_.close();
  open_ = false;
  callback_ = nullptr;
}

StreamInfo PulseOutputStream::info() const {
  StreamInfo info;
  info.deviceName = streamSink_.toStdString();
  info.onDefaultInstead = onDefault_;
  info.serverRate = open_ ? serverRate_.load() : 0;
  info.underruns = underruns_.load(std::memory_order_relaxed);
  info.serverUnderflows = serverUnderflows_.load(std::memory_order_relaxed);
  return info;
}
