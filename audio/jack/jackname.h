// How JACK's clients are named as devices: "jack:CLIENT", described as "CLIENT (JACK)".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace iqtone::audio::jack {

std::string DeviceNameOf(std::string_view client);
std::string DescriptionOf(std::string_view client);
// The client a device name or description names; none for a text that is neither.
std::optional<std::string> ClientOf(std::string_view device);

}  // namespace iqtone::audio::jack
