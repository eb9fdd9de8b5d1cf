/*
 * Lists the server's audio ports through jack_get_ports and groups or filters them by the client
 * part of their names. Each query copies the names into strings of its own, so callers hold no
 * memory of libjack's. A result is a snapshot: a client that leaves later stays in it.
 */
#include "audio/jack/jackgraph.h"

#include <algorithm>

namespace iqtone::audio::jack {

namespace {

// Only ports with all the bits of flags match. A null client gives an empty list, and so does a
// query without a match.
std::vector<std::string> Ports(jack_client_t* client, unsigned long flags) {
  std::vector<std::string> names;
  if (client == nullptr) return names;
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
  if (ports == nullptr) return names;
  for (const char** p = ports; *p != nullptr; ++p) names.emplace_back(*p);
  jack_free(static_cast<void*>(ports));
  return names;
}

}  // namespace

// Without a colon, find() gives npos and the whole text is the client. The view points into port,
// which must outlive it.
std::string_view ClientOfPort(std::string_view port) { return port.substr(0, port.find(':')); }

std::vector<GraphClient> ClientsWithPorts(jack_client_t* client, unsigned long flags) {
  std::vector<GraphClient> clients;
  const std::vector<std::string> physical = Ports(client, flags | JackPortIsPhysical);
  for (const std::string& port : Ports(client, flags)) {
    const std::string_view owner = ClientOfPort(port);
    const bool isPhysical = std::find(physical.begin(), physical.end(), port) != physical.end();
    auto known = std::find_if(clients.begin(), clients.end(),
                              [&](const GraphClient& c) { return c.name == owner; });
    if (known == clients.end()) {
      clients.push_back({std::string(owner), isPhysical});
    } else {
      known->physical = known->physical || isPhysical;
    }
  }
  return clients;
}

std::vector<std::string> PortsOf(jack_client_t* client, std::string_view owner,
                                 unsigned long flags) {
  std::vector<std::string> ports = Ports(client, flags);
  std::erase_if(ports, [&](const std::string& port) { return ClientOfPort(port) != owner; });
  return ports;
}

std::vector<std::string> PhysicalPorts(jack_client_t* client, unsigned long flags) {
  return Ports(client, flags | JackPortIsPhysical);
}

}  // namespace iqtone::audio::jack
