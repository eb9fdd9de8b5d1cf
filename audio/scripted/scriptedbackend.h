// A backend for tests: nothing is reached. The test sets its state and its device lists (each
// change a changed(), as a server's news), makes opens fail, and drives the streams it made
// (ScriptedStream: play, record, end). Give it any id and role, to stand for a server, the
// fallback, or a backend reached by name.
#pragma once

#include <string>
#include <vector>

#include "audio/scripted/scriptedstream.h"
#include "audio/soundbackend.h"

namespace iqtone::audio {

class ScriptedBackend : public SoundBackend {
  Q_OBJECT

 public:
  explicit ScriptedBackend(std::string id = "scripted", Role role = Role::kServer,
                           State state = State::kReady);
  ~ScriptedBackend() override;

  // --- what the test drives ---
  // The backend's state from now on (ready once makes everReady); emits changed().
  void setState(State state);
  // The devices of a direction from now on (their backend set to this one's); emits changed().
  void setDevices(Direction direction, std::vector<DeviceInfo> devices);
  // The next `count` opens of its streams fail with error.
  void failOpens(StreamError error, int count = 1);
  // The number of reconnect() calls so far.
  int reconnects() const { return reconnects_; }
  // Its streams of a direction that are still alive, oldest first; the newest, or null.
  std::vector<ScriptedStream*> streams(Direction direction) const;
  ScriptedStream* newestStream(Direction direction) const;
  int streamsMade() const { return made_; }
  // Makes the stream the next makeStream(direction) hands out now, so a test can reach it (and
  // script it) before the owner's first open.
  ScriptedStream* prepareStream(Direction direction);

  // --- the backend ---
  std::string id() const override { return id_; }
  std::string title() const override { return "Scripted " + id_; }
  Role role() const override { return role_; }
  State state() const override { return state_; }
  bool everReady() const override { return everReady_; }
  void reconnect() override { ++reconnects_; }
  bool waitSettled(int) override { return state_ != State::kConnecting; }
  bool devicesKnown(Direction) const override { return state_ == State::kReady; }
  std::vector<DeviceInfo> devices(Direction direction) const override;
  std::unique_ptr<AudioStream> makeStream(Direction direction) override;

 private:
  class Tracked;
  StreamError gate(Direction direction, const StreamConfig& config);

  std::string id_;
  Role role_;
  State state_;
  bool everReady_;
  int reconnects_ = 0;
  int made_ = 0;
  std::vector<DeviceInfo> outputs_;
  std::vector<DeviceInfo> inputs_;
  StreamError failWith_ = StreamError::kNone;
  int failCount_ = 0;
  std::vector<ScriptedStream*> alive_;
  std::unique_ptr<ScriptedStream> preparedOutput_;
  std::unique_ptr<ScriptedStream> preparedInput_;
};

}  // namespace iqtone::audio
