/*
 * Opens one JACK client, gives it two pairs of ports and lets JACK call Process for the copying.
 * makeDevice and removeDevice share client_, which is null while there is nothing to close. A
 * failure after the open goes through removeDevice, so a false return leaves no client behind.
 */
#include "audio/jack/jackvirtual.h"

#include <cstring>
#include <string>

#include "audio/jack/jackname.h"

namespace iqtone::audio::jack {

JackVirtualDevices::~JackVirtualDevices() { removeDevice(); }

// Runs on JACK's real-time thread, so it must not lock, allocate or wait. With 256 frames, each
// channel copies 256 * 4 = 1024 bytes.
int JackVirtualDevices::Process(jack_nframes_t frames, void* self) {
  auto* v = static_cast<JackVirtualDevices*>(self);
  for (std::size_t c = 0; c < 2; ++c) {
    const auto* from = static_cast<const float*>(jack_port_get_buffer(v->in_[c], frames));
    auto* to = static_cast<float*>(jack_port_get_buffer(v->out_[c], frames));
    std::memcpy(to, from, frames * sizeof(float));
  }
  return 0;
}

bool JackVirtualDevices::makeDevice(const std::string& name, const std::string&, std::int32_t rate,
                                    Made& made, std::string& error) {
  removeDevice();
  jack_status_t status{};
  // An exact name: JACK would otherwise make "NAME-01" beside a client that has it already.
  client_ = jack_client_open(
      name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
  if (client_ == nullptr) {
    error = (status & JackNameNotUnique) != 0 ? "JACK has a client " + name + " already"
                                              : "the JACK server refused a client " + name;
    return false;
  }
  if (static_cast<std::int32_t>(jack_get_sample_rate(client_)) != rate) {
    // The text is built before removeDevice, because it still asks the open client for its rate.
    error = "the JACK server runs at " + std::to_string(jack_get_sample_rate(client_)) +
            " Hz and the profile was measured at " + std::to_string(rate) + " Hz";
    removeDevice();
    return false;
  }
  const char* kIn[2] = {"in_1", "in_2"};
  const char* kOut[2] = {"out_1", "out_2"};
  for (std::size_t c = 0; c < 2; ++c) {
    in_[c] = jack_port_register(client_, kIn[c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    out_[c] = jack_port_register(client_, kOut[c], JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (in_[c] == nullptr || out_[c] == nullptr) {
      error = "the JACK server refused the ports of " + name;
      removeDevice();
      return false;
    }
  }
  // Activation comes last: cycles may start at once, and Process needs both port pairs in place.
  if (jack_set_process_callback(client_, &Process, this) != 0 || jack_activate(client_) != 0) {
    error = "the JACK server would not run the client " + name;
    removeDevice();
    return false;
  }
  made.output = DeviceNameOf(name);
  made.input = DeviceNameOf(name);
  return true;
}

void JackVirtualDevices::removeDevice() {
  if (client_ == nullptr) return;
  // Closing the client takes its ports along, so they are only reset here.
  jack_client_close(client_);
  client_ = nullptr;
  in_ = {};
  out_ = {};
}

}  // namespace iqtone::audio::jack
