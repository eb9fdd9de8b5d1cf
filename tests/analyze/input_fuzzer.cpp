// libFuzzer target for iqtone-analyze's readers of recordings: the first byte chooses how the
// input is read (a sound file through libsndfile, or raw frames in one of the four formats, with
// the channels swapped or not, a start point and a length), the rest is the file's bytes, in a
// memory file opened by its path as the program opens a file. Besides the sanitizers' findings it
// checks what the measurement relies on: a reading either fails with one line or gives at least
// the frames a measurement needs, no more than asked for, every sample finite, and a rate in the
// measured range; and a file read again instead of kept gives the very frames.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "analyze/input.h"
#include "measure/analyzer.h"

namespace {

using iqtone::analyze::InputInfo;
using iqtone::analyze::Options;
using iqtone::measure::SampleFormat;

void Check(bool ok) {
  if (!ok) std::abort();
}

Options OptionsFrom(std::uint8_t b) {
  static constexpr SampleFormat kFormats[] = {SampleFormat::kS16, SampleFormat::kS24,
                                              SampleFormat::kS32, SampleFormat::kF32};
  static constexpr std::int32_t kRates[] = {8000, 48000, 192000, 384000};
  Options o;
  o.raw = (b & 1) != 0;
  o.format = kFormats[(b >> 1) & 3];
  o.formatGiven = o.raw;
  o.swap = (b & 8) != 0;
  o.rate = kRates[(b >> 4) & 3];
  if ((b & 0x40) != 0) o.start = 0.01;
  if ((b & 0x80) != 0) o.seconds = 0.05;
  return o;
}

// The same input read so that a file is only counted and then read again from itself: the very
// frames and statistics that were kept, from the start, from the middle on and back.
void CheckReadAgain(const Options& o, const iqtone::measure::FrameStore& kept,
                    const std::vector<std::complex<float>>& iq) {
  // Less than any measurable stretch: every file that can be read again is.
  iqtone::measure::FrameStore counted(iqtone::measure::kMinFrames / 2);
  std::unique_ptr<iqtone::measure::RereadFrames> again;
  InputInfo info;
  std::string error;
  Check(iqtone::analyze::ReadRecording(o, counted, info, error, &again));
  const iqtone::measure::FrameSource& source =
      again ? static_cast<const iqtone::measure::FrameSource&>(*again) : counted;
  const std::size_t frames = iq.size();
  Check(source.Frames() == frames);
  Check(source.Stats().peak == kept.Stats().peak && source.Stats().clipped == kept.Stats().clipped);
  std::vector<std::complex<float>> got(frames);
  for (const std::size_t first : {std::size_t{0}, frames / 2, std::size_t{1}}) {
    source.Read(first, frames - first, got.data());
    Check(std::memcmp(got.data(), iq.data() + first, (frames - first) * sizeof got[0]) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int fd = ::memfd_create("recording", MFD_CLOEXEC);
  Check(fd >= 0);
  for (std::size_t done = 1; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    Check(n > 0);
    done += static_cast<std::size_t>(n);
  }
  Options o = OptionsFrom(data[0]);
  o.input = "/proc/self/fd/" + std::to_string(fd);
  // A small memory share, so that longer inputs take the way through the temporary file too.
  iqtone::measure::FrameStore store(4096);
  InputInfo info;
  std::string error;
  const bool ok = iqtone::analyze::ReadRecording(o, store, info, error);
  if (!ok) {
    ::close(fd);
    Check(!error.empty() && error.find('\n') == std::string::npos);
    return 0;
  }
  Check(error.empty());
  const std::size_t frames = store.Frames();
  Check(frames >= iqtone::measure::kMinFrames);
  Check(info.rate >= iqtone::measure::kMinRate && info.rate <= iqtone::measure::kMaxRate);
  if (o.seconds) {
    Check(static_cast<std::int64_t>(frames) <= iqtone::analyze::ToFrames(*o.seconds, info.rate));
  }
  const iqtone::measure::SampleStats stats = store.Stats();
  Check(std::isfinite(stats.peak));
  Check(stats.clipped <= 2 * frames);
  std::vector<std::complex<float>> iq(frames);
  store.Read(0, frames, iq.data());
  for (const auto& v : iq) Check(std::isfinite(v.real()) && std::isfinite(v.imag()));
  CheckReadAgain(o, store, iq);
  ::close(fd);
  return 0;
}
