// The PulseAudio server, or PipeWire's PulseAudio service, as a backend: one connection (its
// state, its sinks and sources), and the native output and input streams on it. The connection is
// this folder's own: nothing outside it sees the server but through SoundBackend.
#pragma once

#include <memory>

#include "audio/soundbackend.h"

class PulseConnection;

namespace iqtone::audio {

class PulseBackend : public SoundBackend {
  Q_OBJECT

 public:
  PulseBackend();
  ~PulseBackend() override;

  std::string id() const override { return "pulse"; }
  std::string title() const override { return "PulseAudio"; }
  Role role() const override { return Role::kServer; }
  State state() const override;
  bool everReady() const override;
  void reconnect() override;
  bool waitSettled(int timeoutMs) override;
  bool devicesKnown(Direction direction) const override;
  std::vector<DeviceInfo> devices(Direction direction) const override;
  std::unique_ptr<AudioStream> makeStream(Direction direction) override;
  VirtualDevices* virtualDevices() override;

 private:
  std::shared_ptr<PulseConnection> connection_;
  std::unique_ptr<VirtualDevices> virtual_;
};

}  // namespace iqtone::audio
