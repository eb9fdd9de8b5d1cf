// libFuzzer target for iqtone-calibrate's reader of recordings and its fit: the input is a
// sound file (in a memory file opened by its path, as the program opens one), read as the
// program reads --recording and, when it is stereo at a rate the stimulus is made at, measured
// as a recording of the stimulus. Besides the sanitizers' findings it checks that a reading
// fails with one line or gives whole frames, and that a fit that succeeds gives finite numbers.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dsp/precise.h"
#include "loopcal/files.h"
#include "measure/loopresponse.h"
#include "measure/loopstimulus.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("recording", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const iqtone::calibrate::Recording rec =
      iqtone::calibrate::ReadRecording("/proc/self/fd/" + std::to_string(fd), 120.0);
  ::close(fd);
  if (!rec.error.empty()) {
    Check(rec.error.find('\n') == std::string::npos);
    return 0;
  }
  Check(rec.frames.size() % 2 == 0);
  if (!iqtone::dsp::IsPreciseRate(rec.rate)) return 0;
  const iqtone::measure::LoopStimulus s = iqtone::measure::PlanLoopStimulus(rec.rate);
  const iqtone::measure::LoopMeasurement m = iqtone::measure::MeasureLoop(
      s, rec.frames.data(), rec.frames.size() / 2, iqtone::measure::LoopLimits{});
  if (!m.ok) {
    Check(!m.error.empty() && m.error.find('\n') == std::string::npos);
    return 0;
  }
  Check(std::isfinite(m.latencySeconds) && std::isfinite(m.clockPpm));
  return 0;
}
