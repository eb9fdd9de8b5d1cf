/*
 * Carries one audio stream between a data callback and ports registered on the shared JACK client.
 * Opening checks the format, finds the other client's ports, registers its own, enters the
 * client's node table and then makes the connections; closing leaves the table before it gives the
 * ports back. On the process thread, process() first works out the lost frames, then either pulls
 * samples and spreads them over the port buffers or gathers the buffers and pushes them. The two
 * threads meet in a few atomics; whatever else the process thread needs from the owner is set
 * while the node is detached.
 */
#include "audio/jack/jackstream.h"

#include <QMetaObject>
#include <algorithm>
#include <cerrno>

#include "audio/jack/jackbackend.h"
#include "audio/jack/jackgraph.h"
#include "audio/jack/jackname.h"
#include "audio/jack/jacksamples.h"

namespace iqtone::audio::jack {

namespace {

// How often the owner looks for frames the input lost; the process thread only counts them.
constexpr int kLossCheckMs = 100;

}  // namespace

JackStream::JackStream(JackBackend& backend, Direction direction)
    : backend_(backend), direction_(direction), context_(std::make_unique<QObject>()) {
  lossTimer_.setInterval(kLossCheckMs);
  // With context_ as the receiver, the connection ends when that object is destroyed along with
  // the stream.
  QObject::connect(&lossTimer_, &QTimer::timeout, context_.get(), [this] { reportLoss(); });
}

JackStream::~JackStream() { close(); }

bool JackStream::fail(StreamError kind, std::string message) {
  lastErrorKind_ = kind;
  lastError_ = std::move(message);
  return false;
}

bool JackStream::checkConfig(const StreamConfig& config, const StreamCallback* callback) {
  // This comes first, so a second open() is refused before it touches anything of the running
  // stream but its last error.
  if (open_) return fail(StreamError::kBusy, "the stream is open already");
  if (callback == nullptr) return fail(StreamError::kBadFormat, "a stream needs a data callback");
  if (config.format.channels < 1 || config.format.channels > kMaxChannels) {
    return fail(StreamError::kBadFormat, "JACK streams here have one or two channels");
  }
  if (!backend_.client().isReady()) {
    return fail(StreamError::kNoServer,
                "no JACK server answers: start one (jackd, or PipeWire's JACK service)");
  }
  const std::int32_t rate = backend_.client().rate();
  if (config.format.rate != rate) {
    // JACK does not resample, and playing at the wrong rate would shift every tone.
    return fail(StreamError::kWrongRate, "JACK runs at " + std::to_string(rate) + " Hz, not at " +
                                             std::to_string(config.format.rate) + " Hz; choose " +
                                             std::to_string(rate) + " Hz");
  }
  return true;
}

unsigned long JackStream::targetFlags() const {
  // An output plays into the target's inputs; an input records its outputs.
  return direction_ == Direction::kOutput ? JackPortIsInput : JackPortIsOutput;
}

bool JackStream::findTarget(const std::string& device, bool fallBackToDefault, Target& target) {
  jack_client_t* handle = backend_.client().handle();
  const bool output = direction_ == Direction::kOutput;
  target = Target{};
  if (!device.empty()) {
    const std::optional<std::string> client = ClientOf(device);
    // An output does not accept iqtone itself as its target, since the inputs there are the ports
    // of iqtone's own recordings. Such a name is handled like a client that is absent.
    if (client && !(output && *client == backend_.client().name())) {
      target.client = *client;
      target.ports = PortsOf(handle, *client, targetFlags());
    }
    if (!target.ports.empty()) return true;
    if (!fallBackToDefault) {
      return fail(StreamError::kNoDevice,
                  std::string("JACK has no client \"") + client.value_or(device) + "\" to " +
                      (output ? "play into" : "record from") + " (jack_lsp lists its ports)");
    }
    target.onDefault = true;
  }
  target.ports = PhysicalPorts(handle, targetFlags());
  if (target.ports.empty()) {
    return fail(StreamError::kNoDevice, std::string("JACK has no sound card ports to ") +
                                            (output ? "play into" : "record from") +
                                            "; name a client (jack:CLIENT)");
  }
  // The physical ports may belong to more than one client. The owner of the first one is the name
  // that info() reports and graphChanged() watches.
  target.client = std::string(ClientOfPort(target.ports.front()));
  return true;
}

bool JackStream::registerPorts() {
  const bool output = direction_ == Direction::kOutput;
  const char* stem = output ? "out" : "in";
  const unsigned long flags = output ? JackPortIsOutput : JackPortIsInput;
  // "out_1", "out_2" for the first stream of a direction; "out2_1"... for one beside it.
  for (int serial = 1; serial <= JackClient::kMaxNodes; ++serial) {
    const std::string prefix =
        std::string(stem) + (serial == 1 ? std::string() : std::to_string(serial)) + "_";
    bool all = true;
    for (int c = 0; c < config_.format.channels && all; ++c) {
      const std::string name = prefix + std::to_string(c + 1);
      ports_[c] = jack_port_register(handle_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, flags, 0);
      all = ports_[c] != nullptr;
    }
    if (all) return true;
    // A set is taken whole or not at all: if "out_1" was registered but "out_2" refused, "out_1"
    // is given back before "out2_1" is tried.
    releasePorts();
  }
  return fail(StreamError::kOther, "JACK refused iqtone's ports");
}

void JackStream::releasePorts() {
  for (jack_port_t*& port : ports_) {
    // A null handle_ means the connection is dead; the pointers are then only cleared.
    if (port != nullptr && handle_ != nullptr) jack_port_unregister(handle_, port);
    port = nullptr;
  }
}

bool JackStream::connectPorts(const Target& target) {
  const bool output = direction_ == Direction::kOutput;
  // Must not be 0, or theirs - 1 below would wrap around; findTarget() succeeds only with at least
  // one port. Mono into eight ports makes two links, both from our first port. Stereo into a
  // single port also makes two, both ending at that port.
  const std::size_t theirs = target.ports.size();
  // A mono output feeds the first two; each of our channels meets its own, the last one again
  // if they have fewer.
  const std::size_t links =
      output ? std::max<std::size_t>(config_.format.channels, std::min<std::size_t>(theirs, 2))
             : static_cast<std::size_t>(config_.format.channels);
  for (std::size_t i = 0; i < links; ++i) {
    jack_port_t* ours = ports_[std::min<std::size_t>(i, config_.format.channels - 1)];
    const std::string& other = target.ports[std::min(i, theirs - 1)];
    const char* mine = jack_port_name(ours);
    // jack_connect takes the source first, so the order of the names turns with the direction.
    const int result = output ? jack_connect(handle_, mine, other.c_str())
                              : jack_connect(handle_, other.c_str(), mine);
    // EEXIST means that the link is there already, which is the state wanted.
    if (result != 0 && result != EEXIST) {
      return fail(StreamError::kOther, "JACK did not connect " + std::string(mine) + " with " +
                                           other + "; see jack_lsp -c");
    }
  }
  return true;
}

void JackStream::disconnectPorts() {
  for (jack_port_t* port : ports_) {
    if (port != nullptr) jack_port_disconnect(handle_, port);
  }
}

bool JackStream::open(const StreamConfig& config, StreamCallback* callback, EventHandler onEvent) {
  if (!checkConfig(config, callback)) return false;
  Target target;
  if (!findTarget(config.device, config.fallBackToDefault, target)) return false;
  // Up to here only the last error can have changed, so a refused device leaves the earlier
  // configuration in place.
  config_ = config;
  handle_ = backend_.client().handle();
  callback_ = callback;
  // Sized before attach(), so that the process thread never has to allocate.
  chunk_.assign(kChunkFrames * static_cast<std::size_t>(config.format.bytesPerFrame()), 0);
  underruns_.store(0);
  framesLost_.store(0);
  lossReported_ = 0;
  running_.store(false);
  resync_.store(true);
  if (!registerPorts()) return false;
  // From here the callback may enter process() at any cycle. running_ is still false, so an output
  // gives silence and an input drops what arrives until start().
  if (!backend_.client().attach(this)) {
    releasePorts();
    return fail(StreamError::kBusy, "iqtone has too many JACK streams open at once");
  }
  if (!connectPorts(target)) {
    // Detach before releasing: process() asks for the buffers of these ports.
    backend_.client().detach(this);
    releasePorts();
    return false;
  }
  target_ = std::move(target);
  onEvent_ = std::move(onEvent);
  open_ = true;
  // Events still queued from before this open carry the old serial and are dropped when they
  // arrive.
  ++openSerial_;
  lastErrorKind_ = StreamError::kNone;
  lastError_.clear();
  backend_.opened(this);
  if (direction_ == Direction::kInput) lossTimer_.start();
  return true;
}

void JackStream::start() {
  if (!open_ || running_.load()) return;
  // Set before running_, so that the first cycle to see the stream running does not take a stale
  // frame count for a loss.
  resync_.store(true);
  running_.store(true, std::memory_order_release);
  post(StreamEvent{StreamEventKind::kRunning, {}, 0, 0});
}

// The node stays attached and the ports stay connected; only the data callback is no longer
// called. A cycle already past its check of running_ may still finish with it.
void JackStream::pause() { running_.store(false, std::memory_order_release); }

void JackStream::close() {
  if (!open_) return;
  running_.store(false);
  // Once this returns the process thread is out of process(), and the ports can be unregistered.
  backend_.client().detach(this);
  releasePorts();
  lossTimer_.stop();
  backend_.closed(this);
  open_ = false;
  ++openSerial_;
  handle_ = nullptr;
}

void JackStream::end(StreamEventKind kind, std::string message) {
  // Closing first means that the handler finds the stream closed. It also changes openSerial_, so
  // notices queued earlier do not follow this last event.
  close();
  StreamEvent event;
  event.kind = kind;
  event.message = std::move(message);
  // Called from the backend's queued notices, never inside one of our methods: at once.
  if (onEvent_) onEvent_(event);
}

void JackStream::serverLost() {
  if (!open_) return;
  // The server took the ports with it; libjack is told nothing more on this connection.
  running_.store(false);
  // The ports and the handle are cleared only after the detach, as the callback may be using them
  // until then. With both null, the close() inside end() makes no port calls.
  backend_.client().detach(this);
  ports_.fill(nullptr);
  handle_ = nullptr;
  end(StreamEventKind::kServerLost);
}

void JackStream::graphChanged() {
  if (!open_) return;
  // The client counts as present while it has at least one port of the needed direction; losing
  // some of its ports does not end the stream.
  if (!PortsOf(handle_, target_.client, targetFlags()).empty()) return;
  end(StreamEventKind::kDeviceGone);
}

void JackStream::setDevice(const std::string& device, bool fallBackToDefault) {
  config_.device = device;
  config_.fallBackToDefault = fallBackToDefault;
  if (!open_) return;
  Target target;
  if (!findTarget(device, fallBackToDefault, target)) {
    // Queued, so that the handler does not run inside the caller's setDevice(). If the stream is
    // closed or reopened in the meantime, the serial differs and nothing happens.
    QMetaObject::invokeMethod(
        context_.get(),
        [this, serial = openSerial_] {
          if (serial == openSerial_) end(StreamEventKind::kDeviceGone);
        },
        Qt::QueuedConnection);
    return;
  }
  // This removes every link of our ports, including those made from outside with other JACK tools.
  // The ports and the node stay, so the data callback goes on through the change.
  disconnectPorts();
  if (!connectPorts(target)) {
    post(StreamEvent{StreamEventKind::kFailed, lastError_, 0, 0});
    return;
  }
  target_ = std::move(target);
}

void JackStream::post(StreamEvent event) {
  // Destroying context_ discards the calls still queued for it, so the captured this is not used
  // after the stream is gone.
  QMetaObject::invokeMethod(
      context_.get(),
      [this, serial = openSerial_, event = std::move(event)] {
        if (serial == openSerial_ && onEvent_) onEvent_(event);
      },
      Qt::QueuedConnection);
}

void JackStream::reportLoss() {
  const std::uint64_t lost = framesLost_.load(std::memory_order_relaxed);
  // Without a handler lossReported_ stays put, and the loss is not marked as told.
  if (lost <= lossReported_ || !onEvent_) return;
  StreamEvent event;
  event.kind = StreamEventKind::kDiscontinuity;
  // Only the growth since the last report: totals of 512 and then 768 give events of 512 and 256
  // frames.
  event.frames = lost - lossReported_;
  lossReported_ = lost;
  onEvent_(event);
}

StreamInfo JackStream::info() const {
  StreamInfo info;
  if (!open_) return info;
  info.deviceName = DeviceNameOf(target_.client);
  info.onDefaultInstead = target_.onDefault;
  // The stream's own rate serves here, because checkConfig() accepts no rate but the server's.
  info.serverRate = config_.format.rate;
  info.underruns = underruns_.load(std::memory_order_relaxed);
  info.framesLost = framesLost_.load(std::memory_order_relaxed);
  return info;
}

std::uint32_t JackStream::portLatencyFrames() const {
  if (!open_ || ports_[0] == nullptr) return 0;
  jack_latency_range_t range{};
  jack_port_get_latency_range(
      ports_[0], direction_ == Direction::kOutput ? JackPlaybackLatency : JackCaptureLatency,
      &range);
  // A port with several connections can have paths of different lengths; this is the longest.
  return range.max;
}

// The process thread from here on.

std::uint64_t JackStream::lostSince(const CycleTimes& cycle, jack_nframes_t frames) noexcept {
  // Taking this cycle as the expected one makes the gap 0, so a resync cycle never reports a loss.
  if (resync_.exchange(false)) {
    expected_ = cycle.frame;
    expectedUs_ = cycle.startUs;
  }
  // Both wrap around (frame time at 2^32): the differences are what count.
  const auto gap = static_cast<std::int32_t>(cycle.frame - expected_);
  // Example at 48000 Hz with 256-frame cycles of about 5333 us: one skipped cycle gives a gap of
  // 256 and lateUs near 5333. Twice that exceeds the period, so 256 frames are lost. If the frame
  // time alone jumps, lateUs stays near 0 and the result is 0.
  const auto lateUs = static_cast<std::int64_t>(cycle.startUs - expectedUs_);
  const auto periodUs = static_cast<std::int64_t>(cycle.nextUs - cycle.startUs);
  // The clock's own jitter is a fraction of a cycle; a skipped cycle is a whole one.
  const bool clockJumped = cycle.nextUs == 0 || 2 * lateUs >= periodUs;
  expected_ = cycle.frame + frames;
  expectedUs_ = cycle.nextUs;
  // A frame time that went backwards gives a negative gap and counts as no loss. Where the server
  // gives no clock (nextUs is 0), the gap alone decides.
  return gap > 0 && clockJumped ? static_cast<std::uint64_t>(gap) : 0;
}

void JackStream::process(jack_nframes_t frames, const CycleTimes& cycle) noexcept {
  // Called in every cycle, paused or not, so that the expected position keeps up with the server.
  const std::uint64_t lost = lostSince(cycle, frames);
  if (direction_ == Direction::kOutput) {
    play(frames, lost);
  } else {
    record(frames, lost);
  }
}

void JackStream::play(jack_nframes_t frames, std::uint64_t lost) noexcept {
  const int channels = config_.format.channels;
  std::array<float*, kMaxChannels> out{};
  for (int c = 0; c < channels; ++c) {
    out[c] = static_cast<float*>(jack_port_get_buffer(ports_[c], frames));
  }
  std::size_t done = 0;
  if (running_.load(std::memory_order_acquire)) {
    if (lost > 0) underruns_.fetch_add(1, std::memory_order_relaxed);
    while (done < frames) {
      const std::size_t want = std::min<std::size_t>(kChunkFrames, frames - done);
      // A callback that claims more than it was asked for is held to want, which keeps the writes
      // inside the port buffers.
      const std::size_t got = std::min(want, callback_->pull(chunk_.data(), want));
      for (int c = 0; c < channels; ++c) {
        ChannelToFloat(chunk_.data(), config_.format.encoding, channels, c, out[c] + done, got);
      }
      done += got;
      if (got < want) {
        // With a period of 1500 frames the pulls ask for 1024 and 476. If the second yields 400,
        // done ends at 1424, one underrun is counted and the last 76 frames become silence.
        underruns_.fetch_add(1, std::memory_order_relaxed);
        break;
      }
    }
  }
  // JACK does not clear an output buffer, so whatever was not filled must be zeroed. When paused,
  // done is 0 and this covers the whole cycle.
  for (int c = 0; c < channels; ++c) std::fill(out[c] + done, out[c] + frames, 0.0F);
}

void JackStream::record(jack_nframes_t frames, std::uint64_t lost) noexcept {
  if (!running_.load(std::memory_order_acquire)) return;
  const int channels = config_.format.channels;
  std::array<const float*, kMaxChannels> in{};
  for (int c = 0; c < channels; ++c) {
    in[c] = static_cast<const float*>(jack_port_get_buffer(ports_[c], frames));
  }
  if (lost > 0) framesLost_.fetch_add(lost, std::memory_order_relaxed);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min<std::size_t>(kChunkFrames, frames - done);
    for (int c = 0; c < channels; ++c) {
      FloatToChannel(in[c] + done, config_.format.encoding, channels, c, chunk_.data(), n);
    }
    // The loss lies before the cycle's first frame, so only the first chunk carries it; repeating
    // it would make the callback count it again.
    callback_->push(chunk_.data(), n, done == 0 ? lost : 0);
    done += n;
  }
}

}  // namespace iqtone::audio::jack
