// Virtual devices on JACK: a client of the given name with two input ports and two output ports,
// which copies what comes in to what goes out in the same cycle (no latency). Another program
// plays into its inputs and a stream of ours records its outputs ("jack:NAME"), or the other way
// round; the one client serves both. JACK removes a client with its process, so nothing is ever
// left behind to sweep.
#pragma once

#include <jack/jack.h>

#include <array>

#include "audio/virtualdevices.h"

namespace iqtone::audio::jack {

class JackVirtualDevices final : public VirtualDevices {
 public:
  JackVirtualDevices() = default;
  ~JackVirtualDevices() override;
  JackVirtualDevices(const JackVirtualDevices&) = delete;
  JackVirtualDevices& operator=(const JackVirtualDevices&) = delete;

  bool makeDevice(const std::string& name, const std::string& description, std::int32_t rate,
                  Made& made, std::string& error) override;
  void removeDevice() override;
  int sweepLeftBehind() override { return 0; }

 private:
  static int Process(jack_nframes_t frames, void* self);

  jack_client_t* client_ = nullptr;
  std::array<jack_port_t*, 2> in_{}, out_{};
};

}  // namespace iqtone::audio::jack
