/*
 * Translates between the general backend interface and one PulseConnection, which holds the state
 * and the device lists. Requests go down to the connection, and its changed signal comes back up
 * as the backend's own. Streams and virtual devices are handed that same connection.
 */
#include "audio/pulse/pulsebackend.h"

#include "audio/pulse/pulseconnection.h"
#include "audio/pulse/pulseinputstream.h"
#include "audio/pulse/pulseoutputstream.h"
#include "audio/pulse/pulsevirtual.h"

namespace iqtone::audio {

PulseBackend::PulseBackend() : connection_(std::make_shared<PulseConnection>()) {
  connect(connection_.get(), &PulseConnection::changed, this, &SoundBackend::changed);
}

PulseBackend::~PulseBackend() = default;

VirtualDevices* PulseBackend::virtualDevices() {
  // Made at the first request and kept, so later calls return the same object; the backend owns
  // it.
  if (!virtual_) virtual_ = std::make_unique<PulseVirtualDevices>(connection_);
  return virtual_.get();
}

SoundBackend::State PulseBackend::state() const {
  switch (connection_->state()) {
    case PulseConnection::State::Ready:
      return State::kReady;
    case PulseConnection::State::Connecting:
      return State::kConnecting;
    case PulseConnection::State::Unreachable:
      break;
  }
  return State::kGone;
}

bool PulseBackend::everReady() const { return connection_->everReady(); }

void PulseBackend::reconnect() { connection_->reconnect(); }

bool PulseBackend::waitSettled(int timeoutMs) { return connection_->waitSettled(timeoutMs); }

bool PulseBackend::devicesKnown(Direction direction) const {
  // Tells an empty list from one that has not come yet: devices() returns nothing in both cases.
  return direction == Direction::kOutput ? connection_->sinksKnown() : connection_->sourcesKnown();
}

std::vector<DeviceInfo> PulseBackend::devices(Direction direction) const {
  std::vector<DeviceInfo> list;
  if (direction == Direction::kOutput) {
    // sinks() returns a copy taken under the connection's lock, so a new answer from the server
    // cannot change the list during the loop.
    for (const PulseConnection::Sink& sink : connection_->sinks()) {
      list.push_back({sink.name.toStdString(), sink.description.toStdString(), direction, false,
                      static_cast<std::int32_t>(sink.rate), id()});
    }
    return list;
  }
  for (const PulseConnection::Source& source : connection_->sources()) {
    list.push_back({source.name.toStdString(), source.description.toStdString(), direction,
                    source.monitor, static_cast<std::int32_t>(source.rate), id()});
  }
  return list;
}

std::unique_ptr<AudioStream> PulseBackend::makeStream(Direction direction) {
  if (direction == Direction::kOutput) return std::make_unique<PulseOutputStream>(connection_);
  return std::make_unique<PulseInputStream>(connection_);
}

}  // namespace iqtone::audio
