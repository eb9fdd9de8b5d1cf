#include "audio/pulse/pulseinputstream.h"

#include <algorithm>
#include <cstring>
#include <ctime>

using iqtone::audio::Direction;
using iqtone::audio::StreamCallback;
using iqtone::audio::StreamConfig;
using iqtone::audio::StreamEvent;
using iqtone::audio::StreamEventKind;
using iqtone::audio::StreamInfo;

namespace {

std::atomic<void (*)(bool)> callbackObserver{nullptr};

// How often the server is asked for its timing of the stream while recording: ten readings in
// each of ClockLoss's windows, so that its lower envelope sees past a graph cycle's jitter.
constexpr pa_usec_t kTimingEveryUs = 100000;

std::int64_t NsOf(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The server stamps its timing with the system's wall clock; on the monotonic clock it is as
// long ago as that stamp is on the wall clock now.
std::int64_t MonotonicNsOf(const timeval& stamp) {
  const std::int64_t wall = static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 +
                            static_cast<std::int64_t>(stamp.tv_usec) * 1000;
  return NsOf(CLOCK_MONOTONIC) - (NsOf(CLOCK_REALTIME) - wall);
}

// Why a stream ended while its server still answers: its device went away, or the server
// would not have it.
StreamEvent EndOf(pa_context* context) {
  StreamEvent event;
  if (context == nullptr || pa_context_get_state(context) != PA_CONTEXT_READY) {
    event.kind = StreamEventKind::kServerLost;
    return event;
  }
  const int error = pa_context_errno(context);
  if (error == PA_ERR_KILLED || error == PA_ERR_NOENTITY || error == PA_OK) {
    event.kind = StreamEventKind::kDeviceGone;
  } else {
    event.kind = StreamEventKind::kFailed;
    event.message = std::string("The sound server ended the recording: ") + pa_strerror(error);
  }
  return event;
}

}  // namespace

PulseInputStream::PulseInputStream(std::shared_ptr<PulseConnection> connection)
    : PulseStreamBase(std::move(connection)) {}

PulseInputStream::~PulseInputStream() {
  // The stream's callbacks must be gone before anything they read goes away.
  connection_->lock();
  dropStream();
  connection_->unlock();
  wakeup_.close();
}

void PulseInputStream::SetCallbackObserver(void (*observer)(bool entering)) {
  callbackObserver.store(observer);
}

bool PulseInputStream::open(const StreamConfig& config, StreamCallback* callback,
                            EventHandler onEvent) {
  error_.clear();
  const iqtone::audio::StreamFormat& f = config.format;
  if (open_) {
    error_ = "The recording is open already.";
  } else if (config.direction != Direction::kInput || callback == nullptr) {
    error_ = "A recording needs an input stream and a callback for its frames.";
  } else if (f.rate < 8000 || f.rate > static_cast<std::int32_t>(PA_RATE_MAX) || f.channels < 1 ||
             f.channels > 2) {
    error_ = "A recording runs at 8000 to 384000 Hz with one or two channels.";
  }
  if (!error_.empty()) return false;
  if (serverUnreachable()) {
    error_ = "No sound server could be reached.";
    return false;
  }
  const QString device = QString::fromStdString(config.device);
  if (connection_->state() == PulseConnection::State::Ready && connection_->sourcesKnown() &&
      !device.isEmpty() && connection_->findSource(device).isEmpty()) {
    error_ = "The input device '" + config.device + "' is not there.";
    return false;
  }
  if (!wakeup_.open([this] { onWake(); })) {
    error_ = "No event descriptor for the recording could be made.";
    return false;
  }
  config_ = config;
  callback_ = callback;
  onEvent_ = std::move(onEvent);
  frameBytes_ = static_cast<std::size_t>(f.bytesPerFrame());
  generation_.fetch_add(1);
  running_.store(false);
  framesLost_.store(0);
  serverRate_.store(0);
  lostReported_ = 0;
  open_ = true;
  startStream();
  return true;
}

void PulseInputStream::startStream() {
  if (!open_ || stream_ != nullptr || !mayMakeStream(Direction::kInput)) return;
  const QString device = QString::fromStdString(config_.device);
  sourceName_ = connection_->findSource(device);
  if (!device.isEmpty() && sourceName_.isEmpty()) {
    end(StreamEventKind::kDeviceGone);
    return;
  }
  connection_->lock();
  createStream();
  connection_->unlock();
}

void PulseInputStream::createStream() {
  pa_context* context = readyContext();
  if (stream_ != nullptr || context == nullptr) return;
  const pa_sample_spec sample = PulseConnection::SampleSpecOf(config_.format);
  stream_ = PulseConnection::NewStream(context, "I/Q measurement", sample);
  if (stream_ == nullptr) {
    post(EndOf(context));
    return;
  }
  const int periodMs = config_.periodMs > 0 ? config_.periodMs : kDefaultPeriodMs;
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(
      pa_usec_to_bytes(static_cast<pa_usec_t>(periodMs) * 1000, &sample));
  int flags = PA_STREAM_ADJUST_LATENCY;
  if (!running_.load()) flags |= PA_STREAM_START_CORKED;
  // A device the user named is the one to measure: the server must not move the recording to
  // another when it goes, so its loss is seen and said.
  if (!sourceName_.isEmpty()) flags |= PA_STREAM_DONT_MOVE;
  pa_stream_set_state_callback(stream_, &PulseInputStream::StreamState, this);
  pa_stream_set_read_callback(stream_, &PulseInputStream::StreamRead, this);
  pa_stream_set_suspended_callback(stream_, &PulseInputStream::ClockBreak, this);
  pa_stream_set_moved_callback(stream_, &PulseInputStream::ClockBreak, this);
  arrivedBytes_ = 0;
  restartClock();
  const QByteArray source = sourceName_.toUtf8();
  if (pa_stream_connect_record(stream_, sourceName_.isEmpty() ? nullptr : source.constData(), &attr,
                               static_cast<pa_stream_flags_t>(flags)) < 0) {
    const StreamEvent why = EndOf(context);
    dropStream();
    post(why);
  }
}

void PulseInputStream::dropStream() {
  if (deviceQuery_ != nullptr) {
    pa_operation_cancel(deviceQuery_);
    pa_operation_unref(deviceQuery_);
    deviceQuery_ = nullptr;
  }
  if (timingQuery_ != nullptr) {
    pa_operation_cancel(timingQuery_);
    pa_operation_unref(timingQuery_);
    timingQuery_ = nullptr;
  }
  if (timingDue_ != nullptr) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(connection_->mainloop());
    api->time_free(timingDue_);
    timingDue_ = nullptr;
  }
  partialBytes_ = 0;
  lostPending_ = 0;
  if (stream_ == nullptr) return;
  // No callback may come once the stream is let go (disconnecting reports a state change).
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  connection_->letGo(stream_);
  stream_ = nullptr;
}

void PulseInputStream::StreamState(pa_stream* s, void* self) {
  auto* me = static_cast<PulseInputStream*>(self);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY: {
      // The stream was created with the running state of that moment; catch up with a change
      // made while it was being set up.
      const bool corked = pa_stream_is_corked(s) == 1;
      if (corked == me->running_.load()) me->cork(!me->running_.load());
      // The rate the server runs the device at is the device's, not the stream's.
      if (me->deviceQuery_ == nullptr) {
        me->deviceQuery_ = pa_context_get_source_info_by_index(pa_stream_get_context(s),
                                                               pa_stream_get_device_index(s),
                                                               &PulseInputStream::DeviceInfo, me);
      }
      if (me->timingDue_ == nullptr) {
        me->timingDue_ =
            pa_context_rttime_new(pa_stream_get_context(s), pa_rtclock_now() + kTimingEveryUs,
                                  &PulseInputStream::TimingDue, me);
      }
      break;
    }
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
      const StreamEvent why = EndOf(pa_stream_get_context(s));
      const std::uint64_t generation = me->generation_.load();
      me->toOwner([me, why, generation] {
        if (generation == me->generation_.load() && me->open_) me->end(why.kind, why.message);
      });
      break;
    }
    default:
      break;
  }
}

void PulseInputStream::DeviceInfo(pa_context*, const pa_source_info* info, int eol, void* self) {
  auto* me = static_cast<PulseInputStream*>(self);
  if (eol != 0 || info == nullptr) {
    if (me->deviceQuery_ != nullptr) pa_operation_unref(me->deviceQuery_);
    me->deviceQuery_ = nullptr;
    return;
  }
  me->deviceName_ = info->name != nullptr ? info->name : "";
  const auto rate = static_cast<std::int32_t>(info->sample_spec.rate);
  me->serverRate_.store(rate);
  me->post(StreamEvent{StreamEventKind::kRunning, {}, 0, 0});
  if (rate != me->config_.format.rate) {
    me->post(StreamEvent{StreamEventKind::kRateDiffers, {}, rate, 0});
  }
}

void PulseInputStream::StreamRead(pa_stream*, std::size_t, void* self) {
  void (*observer)(bool) = callbackObserver.load(std::memory_order_relaxed);
  if (observer != nullptr) observer(true);
  static_cast<PulseInputStream*>(self)->readAll();
  if (observer != nullptr) observer(false);
}

void PulseInputStream::readAll() {
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
    arrivedBytes_ += bytes;
    if (data == nullptr) {
      // A hole: the server has no frames for this stretch. A frame begun before it is lost too.
      const std::uint64_t frames = (partialBytes_ + bytes) / frameBytes_;
      partialBytes_ = 0;
      noteLost(frames);
    } else if (running_.load(std::memory_order_acquire)) {
      pushFragment(static_cast<const std::uint8_t*>(data), bytes);
    }
    pa_stream_drop(stream_);
  }
}

void PulseInputStream::pushFragment(const std::uint8_t* data, std::size_t bytes) {
  if (partialBytes_ > 0) {
    const std::size_t take = std::min(frameBytes_ - partialBytes_, bytes);
    std::memcpy(partial_ + partialBytes_, data, take);
    partialBytes_ += take;
    data += take;
    bytes -= take;
    if (partialBytes_ < frameBytes_) return;
    callback_->push(partial_, 1, lostPending_);
    lostPending_ = 0;
    partialBytes_ = 0;
  }
  const std::size_t frames = bytes / frameBytes_;
  if (frames > 0) {
    callback_->push(data, frames, lostPending_);
    lostPending_ = 0;
  }
  partialBytes_ = bytes - frames * frameBytes_;
  std::memcpy(partial_, data + frames * frameBytes_, partialBytes_);
}

void PulseInputStream::ClockBreak(pa_stream*, void* self) {
  // No frames come while the device is suspended, and none are lost; a device moved to runs on
  // a clock of its own.
  static_cast<PulseInputStream*>(self)->restartClock();
}

void PulseInputStream::TimingDue(pa_mainloop_api*, pa_time_event* e, const struct timeval*,
                                 void* self) {
  auto* me = static_cast<PulseInputStream*>(self);
  pa_stream* s = me->stream_;
  // A stream that has ended is not ready again (a new one brings its own event); its context is
  // gone.
  if (s == nullptr || pa_stream_get_state(s) != PA_STREAM_READY) return;
  if (me->timingQuery_ == nullptr && me->running_.load(std::memory_order_acquire)) {
    me->timingQuery_ = pa_stream_update_timing_info(s, &PulseInputStream::TimingInfo, me);
  }
  pa_context_rttime_restart(pa_stream_get_context(s), e, pa_rtclock_now() + kTimingEveryUs);
}

void PulseInputStream::TimingInfo(pa_stream* s, int success, void* self) {
  auto* me = static_cast<PulseInputStream*>(self);
  if (me->timingQuery_ != nullptr) pa_operation_unref(me->timingQuery_);
  me->timingQuery_ = nullptr;
  if (success == 0 || pa_stream_get_state(s) != PA_STREAM_READY) return;
  if (const pa_timing_info* timing = pa_stream_get_timing_info(s)) me->readTiming(*timing);
}

void PulseInputStream::readTiming(const pa_timing_info& timing) {
  if (timing.read_index_corrupt != 0 || timing.write_index_corrupt != 0) return;
  if (!running_.load(std::memory_order_acquire) || pa_stream_is_suspended(stream_) == 1) return;
  const std::int64_t at = MonotonicNsOf(timing.timestamp);
  if (at < restartedNs_) return;
  const auto fb = static_cast<std::int64_t>(frameBytes_);
  // What the server held by then: in its queue and on the way (the read index counts what this
  // side let go of since), and in the device not yet handed to the stream.
  const std::int64_t held =
      (timing.write_index - timing.read_index) / fb +
      static_cast<std::int64_t>(timing.source_usec) * config_.format.rate / 1000000;
  const auto arrived = static_cast<std::int64_t>(arrivedBytes_) / fb;
  noteLost(clockLoss_.Observe(at, arrived, held));
}

void PulseInputStream::restartClock() {
  clockLoss_.Restart(config_.format.rate);
  restartedNs_ = NsOf(CLOCK_MONOTONIC);
}

void PulseInputStream::noteLost(std::uint64_t frames) {
  if (frames == 0) return;
  lostPending_ += frames;
  framesLost_.fetch_add(frames, std::memory_order_relaxed);
  wakeup_.wake();
}

void PulseInputStream::onWake() {
  wakeup_.clear();
  std::vector<std::function<void()>> tasks;
  {
    const std::lock_guard<std::mutex> lock(pendingMutex_);
    tasks.swap(pending_);
  }
  for (const auto& task : tasks) task();
  const std::uint64_t lost = framesLost_.load(std::memory_order_relaxed);
  if (lost <= lostReported_) return;
  post(StreamEvent{StreamEventKind::kDiscontinuity, {}, 0, lost - lostReported_});
  lostReported_ = lost;
}

void PulseInputStream::post(StreamEvent event) {
  // Through the owner's event loop, whichever thread this is: an event never arrives from inside
  // a call the owner made, and never from an earlier open.
  const std::uint64_t generation = generation_.load();
  toOwner([this, event, generation] { deliver(event, generation); });
}

void PulseInputStream::toOwner(std::function<void()> task) {
  {
    const std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.push_back(std::move(task));
  }
  wakeup_.wake();
}

void PulseInputStream::deliver(const StreamEvent& event, std::uint64_t generation) {
  if (generation != generation_.load() || !onEvent_) return;
  const EventHandler handler = onEvent_;  // the handler may close or open the stream
  handler(event);
}

void PulseInputStream::end(StreamEventKind why, const std::string& message) {
  connection_->lock();
  dropStream();
  connection_->unlock();
  running_.store(false);
  open_ = false;
  post(StreamEvent{why, message, 0, 0});
}

void PulseInputStream::start() {
  if (!open_) return;
  connection_->lock();
  running_.store(true, std::memory_order_release);
  restartClock();
  cork(false);
  connection_->unlock();
}

void PulseInputStream::pause() {
  if (!open_) return;
  connection_->lock();
  running_.store(false, std::memory_order_release);
  cork(true);
  connection_->unlock();
}

void PulseInputStream::close() {
  connection_->lock();
  dropStream();
  running_.store(false);
  connection_->unlock();
  wakeup_.close();
  generation_.fetch_add(1);  // nothing of this open reaches the owner any more
  open_ = false;
  callback_ = nullptr;
}

StreamInfo PulseInputStream::info() const {
  StreamInfo info;
  connection_->lock();
  info.deviceName = deviceName_;
  connection_->unlock();
  info.serverRate = serverRate_.load();
  info.framesLost = framesLost_.load();
  return info;
}
