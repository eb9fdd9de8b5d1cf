#include "audio/jack/jackbackend.h"

#include <algorithm>

#include "audio/jack/jackgraph.h"
#include "audio/jack/jackname.h"
#include "audio/jack/jackstream.h"
#include "audio/jack/jackvirtual.h"

namespace iqtone::audio::jack {

namespace {

// How often the watchdog looks at the server's cycles, and how many looks without one make it
// gone: far longer than any period JACK runs (at most 8192 frames, 0.19 s at 44100 Hz).
constexpr int kWatchMs = 1000;
constexpr int kStillTicksGone = 2;

}  // namespace

JackBackend::JackBackend(QObject* parent) : SoundBackend(parent) {
  watchdog_.setInterval(kWatchMs);
  QObject::connect(&watchdog_, &QTimer::timeout, this, &JackBackend::watch);
  QObject::connect(&client_, &JackClient::lost, this, &JackBackend::onLost);
  QObject::connect(&client_, &JackClient::graphChanged, this, &JackBackend::onGraphChanged);
  reconnect();
}

JackBackend::~JackBackend() {
  // The streams outlive nothing of ours; any still open ends here, before the connection.
  const std::vector<JackStream*> open = streams_;
  for (JackStream* stream : open) stream->close();
  client_.disconnect();
}

void JackBackend::reconnect() {
  if (client_.isReady() || !client_.connect()) return;
  everReady_ = true;
  lastCycles_ = client_.cycles();
  stillTicks_ = 0;
  watchdog_.start();
  refreshDevices();
  emit changed();
}

bool JackBackend::waitSettled(int) {
  // Each attempt settles before it returns.
  return true;
}

std::vector<DeviceInfo> JackBackend::devices(Direction direction) const {
  return direction == Direction::kOutput ? outputs_ : inputs_;
}

std::unique_ptr<AudioStream> JackBackend::makeStream(Direction direction) {
  return std::make_unique<JackStream>(*this, direction);
}

void JackBackend::opened(JackStream* stream) { streams_.push_back(stream); }

void JackBackend::closed(JackStream* stream) { std::erase(streams_, stream); }

void JackBackend::watch() {
  const std::uint64_t cycles = client_.cycles();
  stillTicks_ = cycles == lastCycles_ ? stillTicks_ + 1 : 0;
  lastCycles_ = cycles;
  if (stillTicks_ < kStillTicksGone || !client_.isReady()) return;
  client_.markSilent();
  onLost();
}

void JackBackend::onLost() {
  // The server's own notice and the watchdog may both come: the first one ends it.
  if (!client_.isConnected()) return;
  watchdog_.stop();
  // Each stream ends and says so; then the dead connection goes, and reconnect() may try anew.
  const std::vector<JackStream*> open = streams_;
  for (JackStream* stream : open) stream->serverLost();
  client_.disconnect();
  outputs_.clear();
  inputs_.clear();
  emit changed();
}

void JackBackend::onGraphChanged() {
  if (!client_.isReady()) return;
  const std::vector<JackStream*> open = streams_;
  for (JackStream* stream : open) stream->graphChanged();
  const std::vector<DeviceInfo> outputs = outputs_, inputs = inputs_;
  refreshDevices();
  if (outputs != outputs_ || inputs != inputs_) emit changed();
}

void JackBackend::refreshDevices() {
  outputs_ = listDevices(Direction::kOutput);
  inputs_ = listDevices(Direction::kInput);
}

VirtualDevices* JackBackend::virtualDevices() {
  if (!virtual_) virtual_ = std::make_unique<JackVirtualDevices>();
  return virtual_.get();
}

std::vector<DeviceInfo> JackBackend::listDevices(Direction direction) const {
  std::vector<DeviceInfo> list;
  jack_client_t* handle = client_.handle();
  if (handle == nullptr) return list;
  const bool output = direction == Direction::kOutput;
  for (const GraphClient& c :
       ClientsWithPorts(handle, output ? JackPortIsInput : JackPortIsOutput)) {
    // Playing into iqtone's own inputs would feed it back to itself.
    if (output && c.name == client_.name()) continue;
    DeviceInfo info;
    info.name = DeviceNameOf(c.name);
    info.description = DescriptionOf(c.name);
    info.direction = direction;
    // Recording a client's outputs records what it plays; the card's capture ports are inputs.
    info.monitor = !output && !c.physical;
    info.rate = client_.rate();
    info.backend = kId;
    list.push_back(std::move(info));
  }
  return list;
}

}  // namespace iqtone::audio::jack
