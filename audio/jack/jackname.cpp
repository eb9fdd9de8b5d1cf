/*
 * Builds the device name and the description of a JACK client, and takes the client back out of
 * either.
 */
#include "audio/jack/jackname.h"

namespace iqtone::audio::jack {

namespace {

constexpr std::string_view kPrefix = "jack:";
constexpr std::string_view kSuffix = " (JACK)";

}  // namespace

std::string DeviceNameOf(std::string_view client) {
  return std::string(kPrefix) + std::string(client);
}

std::string DescriptionOf(std::string_view client) {
  return std::string(client) + std::string(kSuffix);
}

std::optional<std::string> ClientOf(std::string_view device) {
  // The strict comparison refuses a bare "jack:", which names no client. The prefix is tried
  // first, so "jack:a (JACK)" gives "a (JACK)".
  if (device.size() > kPrefix.size() && device.starts_with(kPrefix)) {
    return std::string(device.substr(kPrefix.size()));
  }
  if (device.size() > kSuffix.size() && device.ends_with(kSuffix)) {
    return std::string(device.substr(0, device.size() - kSuffix.size()));
  }
  return std::nullopt;
}

}  // namespace iqtone::audio::jack
