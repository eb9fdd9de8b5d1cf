/*
 * Builds a quoted, one-line form of a name byte by byte; the limit counts bytes before escaping.
 */
#include "audio/printablename.h"

#include <cstddef>
#include <cstdio>

namespace iqtone::audio {

namespace {

constexpr std::size_t kNameShown = 80;

}  // namespace

std::string PrintableName(const std::string& name) {
  std::string shown;
  for (std::size_t i = 0; i < name.size() && i < kNameShown; ++i) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
    // characters.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (name.size() > kNameShown) shown += "... (" + std::to_string(name.size()) + " bytes)";
  return "'" + shown + "'";
}

}  // namespace iqtone::audio
