// Virtual devices on the PulseAudio server or PipeWire's PulseAudio service: a null sink loaded
// as a module (module-null-sink) on the backend's connection. Its module argument carries the
// mark "iqtone.virtual.pid=PID", which the sweep reads: a null sink is removed only when it bears
// the mark and its process has ended.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/virtualdevices.h"

class PulseConnection;

namespace iqtone::audio {

class PulseVirtualDevices final : public VirtualDevices {
 public:
  explicit PulseVirtualDevices(std::shared_ptr<PulseConnection> connection);
  ~PulseVirtualDevices() override;

  bool makeDevice(const std::string& name, const std::string& description, std::int32_t rate,
                  Made& made, std::string& error) override;
  void removeDevice() override;
  int sweepLeftBehind() override;

 private:
  std::shared_ptr<PulseConnection> connection_;
  std::uint32_t module_ = UINT32_MAX;  // the module makeDevice loaded
};

}  // namespace iqtone::audio
