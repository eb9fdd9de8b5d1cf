/*
 * Plays the part of a sound backend from state, device lists and failures set by a test. Each
 * stream it makes is a Tracked one, whose opens come back to gate() for a verdict and whose
 * destructor takes it out of alive_. That list therefore holds just the living streams, oldest
 * first, and the test finds the stream to drive through it.
 */
#include "audio/scripted/scriptedbackend.h"

#include <algorithm>

namespace iqtone::audio {

// A stream that leaves the backend's list when it goes.
class ScriptedBackend::Tracked : public ScriptedStream {
 public:
  Tracked(ScriptedBackend& backend, Direction direction)
      : ScriptedStream(direction,
                       [&backend, direction](const StreamConfig& config) {
                         return backend.gate(direction, config);
                       }),
        backend_(backend) {}
  ~Tracked() override {
    // Writes into the backend, so the backend must outlive its streams. Prepared streams never
    // handed out meet this: they are declared after alive_ and so destroyed before it.
    auto& alive = backend_.alive_;
    alive.erase(std::remove(alive.begin(), alive.end(), this), alive.end());
  }

 private:
  ScriptedBackend& backend_;
};

ScriptedBackend::ScriptedBackend(std::string id, Role role, State state)
    : id_(std::move(id)), role_(role), state_(state), everReady_(state == State::kReady) {}

ScriptedBackend::~ScriptedBackend() = default;

void ScriptedBackend::setState(State state) {
  state_ = state;
  everReady_ = everReady_ || state == State::kReady;
  emit changed();
}

void ScriptedBackend::setDevices(Direction direction, std::vector<DeviceInfo> devices) {
  for (DeviceInfo& device : devices) {
    device.direction = direction;
    device.backend = id_;
  }
  (direction == Direction::kOutput ? outputs_ : inputs_) = std::move(devices);
  emit changed();
}

void ScriptedBackend::failOpens(StreamError error, int count) {
  failWith_ = error;
  failCount_ = count;
}

std::vector<DeviceInfo> ScriptedBackend::devices(Direction direction) const {
  // The lists are kept while not ready and show again unchanged on the return to kReady.
  if (state_ != State::kReady) return {};
  return direction == Direction::kOutput ? outputs_ : inputs_;
}

std::vector<ScriptedStream*> ScriptedBackend::streams(Direction direction) const {
  std::vector<ScriptedStream*> found;
  for (ScriptedStream* stream : alive_) {
    if (stream->direction() == direction) found.push_back(stream);
  }
  return found;
}

ScriptedStream* ScriptedBackend::newestStream(Direction direction) const {
  const std::vector<ScriptedStream*> found = streams(direction);
  return found.empty() ? nullptr : found.back();
}

ScriptedStream* ScriptedBackend::prepareStream(Direction direction) {
  auto& prepared = direction == Direction::kOutput ? preparedOutput_ : preparedInput_;
  if (!prepared) {
    prepared = std::make_unique<Tracked>(*this, direction);
    // Listed from now on, so newestStream() finds it before makeStream() has handed it out.
    alive_.push_back(prepared.get());
  }
  return prepared.get();
}

std::unique_ptr<AudioStream> ScriptedBackend::makeStream(Direction direction) {
  auto& prepared = direction == Direction::kOutput ? preparedOutput_ : preparedInput_;
  ++made_;
  // Already in alive_, so it is not added again. The move leaves the slot null, and the next
  // prepareStream() makes a fresh stream.
  if (prepared) return std::move(prepared);
  auto stream = std::make_unique<Tracked>(*this, direction);
  alive_.push_back(stream.get());
  return stream;
}

StreamError ScriptedBackend::gate(Direction direction, const StreamConfig& config) {
  // Scripted failures come before the state and are used up even while it is kGone. After
  // failOpens(error, 2), two opens fail and the third is judged by the checks below.
  if (failCount_ > 0) {
    --failCount_;
    return failWith_;
  }
  // As a server's stream: no server, no stream; a named device that is not there.
  if (state_ == State::kGone) return StreamError::kNoServer;
  // Checked only when ready: while connecting, devices() is empty and every named device would
  // seem missing.
  if (!config.fallBackToDefault && state_ == State::kReady &&
      !hasDevice(direction, config.device)) {
    return StreamError::kNoDevice;
  }
  return StreamError::kNone;
}

}  // namespace iqtone::audio
