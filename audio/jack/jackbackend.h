// JACK as a backend of the sound system: the connection to the JACK server (the client
// "iqtone"), JACK's clients as devices, and the streams on its ports. Its devices are written
// "jack:CLIENT": an output plays into CLIENT's input ports ("jack:system" into
// "system:playback_1/2"), an input records CLIENT's output ports ("jack:system" from
// "system:capture_1/2", "jack:iqtone" what iqtone itself plays). The empty name is the card's own
// ports (JACK's physical ports).
//
// JACK runs every client at the server's one rate and does not resample: a stream asked at
// another rate does not open, and says the rate JACK runs at; DeviceInfo::rate tells it ahead.
//
// Owner's thread only (see SoundBackend). reconnect() is one quick attempt: the server answers on
// a local socket or is not there; nothing is retried in the background. A server whose cycles
// stop for a few seconds is taken for gone, as one that says it quits: PipeWire's JACK service
// tells its clients nothing when its daemon ends.
#pragma once

#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "audio/jack/jackclient.h"
#include "audio/soundbackend.h"

namespace iqtone::audio::jack {

class JackStream;

class JackBackend : public SoundBackend {
  Q_OBJECT

 public:
  static constexpr const char* kId = "jack";

  // Makes one attempt to reach the server at once.
  explicit JackBackend(QObject* parent = nullptr);
  ~JackBackend() override;

  std::string id() const override { return kId; }
  std::string title() const override { return "JACK"; }
  Role role() const override { return Role::kNamed; }

  State state() const override { return client_.isReady() ? State::kReady : State::kGone; }
  bool everReady() const override { return everReady_; }
  void reconnect() override;
  bool waitSettled(int timeoutMs) override;

  bool devicesKnown(Direction) const override { return client_.isReady(); }
  std::vector<DeviceInfo> devices(Direction direction) const override;

  std::unique_ptr<AudioStream> makeStream(Direction direction) override;
  VirtualDevices* virtualDevices() override;

  // For the streams of this backend.
  JackClient& client() { return client_; }
  void opened(JackStream* stream);
  void closed(JackStream* stream);

 private:
  void onLost();
  void watch();
  void onGraphChanged();
  void refreshDevices();
  std::vector<DeviceInfo> listDevices(Direction direction) const;

  JackClient client_;
  std::unique_ptr<VirtualDevices> virtual_;
  bool everReady_ = false;
  QTimer watchdog_;  // runs while connected
  std::uint64_t lastCycles_ = 0;
  int stillTicks_ = 0;  // ticks of the watchdog without a cycle
  std::vector<DeviceInfo> outputs_;
  std::vector<DeviceInfo> inputs_;
  std::vector<JackStream*> streams_;  // the open ones
};

}  // namespace iqtone::audio::jack
