#include "audio/pulse/pulseconnection.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "audio/deviceinfo.h"
#include "iqtone/version.h"

namespace {

// What desktop mixers show for the program: its name and icon. The id matches the desktop
// entry, so a mixer can find both there too.
pa_proplist* ClientProperties() {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "iqtone");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, IQTONE_APP_ID);
  pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "iqtone");
  return props;
}

// The main loop's thread feeds the server's short queue (tens of milliseconds): on a busy machine
// an ordinary thread is woken too late now and then, and the output gets a gap. Where the user
// may (root, or an RLIMIT_RTPRIO as audio groups get), it runs at a low real-time priority, as
// sound servers and their clients do; its work per wake-up is a few microseconds of copying.
// Otherwise it stays as it is.
void RaisePriority(pa_threaded_mainloop*, void*) {
  sched_param param{};
  param.sched_priority = 5;
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(param.sched_priority) && geteuid() != 0) {
    if (limit.rlim_cur == 0) return;
    param.sched_priority = static_cast<int>(limit.rlim_cur);
  }
  pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param);
}

// The device in list that given names or describes (the program's one lookup); empty when none
// is.
template <class Device>
QString FindDevice(const QList<Device>& list, const QString& given) {
  std::vector<iqtone::audio::DeviceInfo> devices;
  for (const Device& d : list) {
    iqtone::audio::DeviceInfo info;
    info.name = d.name.toStdString();
    info.description = d.description.toStdString();
    devices.push_back(std::move(info));
  }
  const iqtone::audio::DeviceInfo* found = iqtone::audio::FindDevice(devices, given.toStdString());
  return found != nullptr ? QString::fromStdString(found->name) : QString();
}

// A device's name and the description mixers show (its name when it has none).
template <class Device, class Info>
Device DeviceOf(const Info& info) {
  Device device;
  device.name = QString::fromUtf8(info.name);
  device.description = QString::fromUtf8(info.description != nullptr ? info.description : "");
  if (device.description.isEmpty()) device.description = device.name;
  return device;
}

// The end of one answer to a device-list request, each answer being whole: the list becomes
// what came. True when that is news (the first list, or a different one).
template <class Device>
bool TakeAnswer(QList<Device>& list, QList<Device>& incoming, bool& known) {
  const bool news = !known || list != incoming;
  list = incoming;
  incoming.clear();
  known = true;
  return news;
}

}  // namespace

PulseConnection::PulseConnection(QObject* parent) : QObject(parent) {
  wakeup_.open([this] { deliver(); });
  mainloop_ = pa_threaded_mainloop_new();
  if (mainloop_ == nullptr) {
    state_.store(State::Unreachable);
    return;
  }
  pa_threaded_mainloop_set_name(mainloop_, "iqtone-pulse");
  // Queued before the loop runs: queueing touches the loop's event list, which the running
  // loop's thread changes too (queued afterwards, the loop could run and free the event while
  // libpulse was still setting it up, and abort).
  pa_threaded_mainloop_once_unlocked(mainloop_, &RaisePriority, nullptr);
  if (pa_threaded_mainloop_start(mainloop_) < 0) {
    pa_threaded_mainloop_free(mainloop_);
    mainloop_ = nullptr;
    state_.store(State::Unreachable);
    return;
  }
  lock();
  connectContext();
  unlock();
}

PulseConnection::~PulseConnection() {
  if (mainloop_ == nullptr) return;
  lock();
  dropContext();
  unlock();
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
  wakeup_.close();
}

void PulseConnection::lock() const {
  if (mainloop_ != nullptr) pa_threaded_mainloop_lock(mainloop_);
}

void PulseConnection::unlock() const {
  if (mainloop_ != nullptr) pa_threaded_mainloop_unlock(mainloop_);
}

QList<PulseConnection::Sink> PulseConnection::sinks() const {
  lock();
  QList<Sink> copy = sinks_;
  unlock();
  return copy;
}

bool PulseConnection::sinksKnown() const {
  lock();
  const bool known = sinksKnown_;
  unlock();
  return known;
}

QString PulseConnection::findSink(const QString& given) const { return FindDevice(sinks(), given); }

QList<PulseConnection::Source> PulseConnection::sources() const {
  lock();
  QList<Source> copy = sources_;
  unlock();
  return copy;
}

bool PulseConnection::sourcesKnown() const {
  lock();
  const bool known = sourcesKnown_;
  unlock();
  return known;
}

QString PulseConnection::findSource(const QString& given) const {
  return FindDevice(sources(), given);
}

bool PulseConnection::hasSink(const QString& given) const {
  return given.isEmpty() || !findSink(given).isEmpty();
}

void PulseConnection::reconnect() {
  if (mainloop_ == nullptr || state() != State::Unreachable) return;
  lock();
  dropContext();
  connectContext();
  unlock();
}

bool PulseConnection::waitSettled(int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  auto settled = [this] {
    return state() == State::Unreachable ||
           (state() == State::Ready && sinksKnown() && sourcesKnown());
  };
  while (!settled() && clock.elapsed() < timeoutMs) {
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return settled();
}

void PulseConnection::connectContext() {
  pa_proplist* props = ClientProperties();
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), "iqtone", props);
  pa_proplist_free(props);
  sinks_.clear();
  incoming_.clear();
  sinksKnown_ = false;
  sources_.clear();
  incomingSources_.clear();
  sourcesKnown_ = false;
  if (context_ == nullptr) {
    state_.store(State::Unreachable, std::memory_order_release);
    notify();
    return;
  }
  state_.store(State::Connecting, std::memory_order_release);
  pa_context_set_state_callback(context_, &PulseConnection::ContextState, this);
  pa_context_set_subscribe_callback(context_, &PulseConnection::Subscription, this);
  // No autospawn: a server that is not running is reported, not started behind the user's back.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    state_.store(State::Unreachable, std::memory_order_release);
  }
  notify();
}

void PulseConnection::dropContext() {
  if (context_ == nullptr) return;
  // No callback of the old context may reach us once it is let go.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void PulseConnection::ContextState(pa_context* c, void* self) {
  auto* me = static_cast<PulseConnection*>(self);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
      me->state_.store(State::Ready, std::memory_order_release);
      me->everReady_.store(true, std::memory_order_release);
      const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                            PA_SUBSCRIPTION_MASK_SOURCE);
      if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) {
        pa_operation_unref(op);
      }
      me->requestSinks();
      me->requestSources();
      me->notify();
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      me->state_.store(State::Unreachable, std::memory_order_release);
      me->sinks_.clear();
      me->sinksKnown_ = false;
      me->sources_.clear();
      me->sourcesKnown_ = false;
      me->notify();
      break;
    default:
      break;
  }
}

void PulseConnection::requestSinks() {
  if (pa_operation* op =
          pa_context_get_sink_info_list(context_, &PulseConnection::SinkInfo, this)) {
    pa_operation_unref(op);
  }
}

void PulseConnection::SinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self) {
  auto* me = static_cast<PulseConnection*>(self);
  if (eol < 0) {
    me->incoming_.clear();  // the server went away while answering; the state change follows
    return;
  }
  if (eol == 0 && info != nullptr) {
    Sink sink = DeviceOf<Sink>(*info);
    sink.rate = info->sample_spec.rate;
    me->incoming_.append(sink);
    return;
  }
  if (TakeAnswer(me->sinks_, me->incoming_, me->sinksKnown_)) me->notify();
}

void PulseConnection::requestSources() {
  if (pa_operation* op =
          pa_context_get_source_info_list(context_, &PulseConnection::SourceInfo, this)) {
    pa_operation_unref(op);
  }
}

void PulseConnection::SourceInfo(pa_context*, const pa_source_info* info, int eol, void* self) {
  auto* me = static_cast<PulseConnection*>(self);
  if (eol < 0) {
    me->incomingSources_.clear();
    return;
  }
  if (eol == 0 && info != nullptr) {
    Source source = DeviceOf<Source>(*info);
    source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    source.rate = info->sample_spec.rate;
    me->incomingSources_.append(source);
    return;
  }
  if (TakeAnswer(me->sources_, me->incomingSources_, me->sourcesKnown_)) me->notify();
}

void PulseConnection::Subscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t,
                                   void* self) {
  auto* me = static_cast<PulseConnection*>(self);
  // A device came, went or was renamed: read the whole (short) list again.
  switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SINK:
      me->requestSinks();
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      me->requestSources();
      break;
    default:
      break;
  }
}

void PulseConnection::notify() {
  changedPending_.store(true, std::memory_order_release);
  wakeup_.wake();
}

void PulseConnection::settled() {
  settledPending_.store(true, std::memory_order_release);
  wakeup_.wake();
}

void PulseConnection::deliver() {
  wakeup_.clear();
  if (changedPending_.exchange(false, std::memory_order_acq_rel)) emit changed();
  if (settledPending_.exchange(false, std::memory_order_acq_rel)) emit streamsSettled();
}

void PulseConnection::deleteWhenReady(pa_stream* stream) {
  settling_.fetch_add(1, std::memory_order_acq_rel);
  pa_stream_set_state_callback(stream, &PulseConnection::SettlingState, this);
}

void PulseConnection::letGo(pa_stream* stream) {
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_CREATING) {
    deleteWhenReady(stream);  // the caller's reference goes with it
    return;
  }
  if (state == PA_STREAM_READY) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

pa_stream* PulseConnection::NewStream(pa_context* context, const char* mediaName,
                                      const pa_sample_spec& sample) {
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_NAME, mediaName);
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
  pa_proplist_sets(props, PA_PROP_MEDIA_ICON_NAME, "iqtone");
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "iqtone");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "iqtone");
  pa_stream* stream = pa_stream_new_with_proplist(context, mediaName, &sample, nullptr, props);
  pa_proplist_free(props);
  return stream;
}

pa_sample_spec PulseConnection::SampleSpecOf(const iqtone::audio::StreamFormat& format) {
  using iqtone::audio::Encoding;
  pa_sample_spec sample;
  switch (format.encoding) {
    case Encoding::kU8:
      sample.format = PA_SAMPLE_U8;
      break;
    case Encoding::kS24:
      sample.format = PA_SAMPLE_S24LE;
      break;
    case Encoding::kS32:
      sample.format = PA_SAMPLE_S32LE;
      break;
    case Encoding::kF32:
      sample.format = PA_SAMPLE_FLOAT32LE;
      break;
    case Encoding::kS16:
    default:
      sample.format = PA_SAMPLE_S16LE;
      break;
  }
  sample.rate = static_cast<std::uint32_t>(format.rate);
  sample.channels = static_cast<std::uint8_t>(format.channels);
  return sample;
}

void PulseConnection::SettlingState(pa_stream* s, void* self) {
  auto* me = static_cast<PulseConnection*>(self);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      if (pa_stream_disconnect(s) == 0) break;  // ends as terminated: back here
      [[fallthrough]];
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED: {
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_context* context = pa_stream_get_context(s);
      // A context being let go takes its streams along: nobody waits for them then.
      const bool current =
          context == me->context_ && pa_context_get_state(context) == PA_CONTEXT_READY;
      pa_stream_unref(s);
      if (me->settling_.fetch_sub(1, std::memory_order_acq_rel) == 1 && current) {
        me->settled();
      }
      break;
    }
    default:
      break;
  }
}
