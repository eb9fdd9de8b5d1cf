// What the JACK graph holds, as the streams and the device lists need it: which clients have audio
// ports of a direction, and the ports of one client. Owner's thread (libjack's port queries are
// not for the process thread).
#pragma once

#include <jack/jack.h>

#include <string>
#include <string_view>
#include <vector>

namespace iqtone::audio::jack {

struct GraphClient {
  std::string name;
  bool physical = false;  // its ports of that direction are a card's (JACK's "system")
};

// The clients with audio ports of `flags` (JackPortIsInput: ports one plays into;
// JackPortIsOutput: ports one records), each once, in the order JACK lists their ports.
std::vector<GraphClient> ClientsWithPorts(jack_client_t* client, unsigned long flags);
// The full names ("system:playback_1") of the audio ports of `flags` of the client `owner`, in
// JACK's order.
std::vector<std::string> PortsOf(jack_client_t* client, std::string_view owner,
                                 unsigned long flags);
// The full names of the physical audio ports of `flags` (the card's), in JACK's order.
std::vector<std::string> PhysicalPorts(jack_client_t* client, unsigned long flags);
// The client part of a full port name.
std::string_view ClientOfPort(std::string_view port);

}  // namespace iqtone::audio::jack
