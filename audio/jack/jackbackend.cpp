#include "audio/jack/jackbackend.h"

#include <algorithm>

#include "audio/jack/jackgraph.h"
#include "audio/jack/jackname.h"
#include "audio/jack/jackstream.h"

namespace iqtone::audio::jack {

JackBackend::JackBackend(QObject* parent) : SoundBackend(parent) {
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

void JackBackend::onLost() {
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
