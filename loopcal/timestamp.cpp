/*
 * Turns the system clock into text through gmtime_r, which fills a local structure.
 */
#include "loopcal/timestamp.h"

#include <ctime>

namespace iqtone::calibrate {

std::string NowUtc() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace iqtone::calibrate
