// The stream to correct, read a block at a time: a sound file through libsndfile, or raw frames,
// from a file or standard input.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "correct/options.h"

namespace iqtone::correct {

struct InputInfo {
  std::string name;  // as given, "standard input" for -
  bool raw = false;
  std::int32_t rate = 0;
  int sndfileFormat = 0;  // the file's type and encoding (SF_FORMAT_*), not for raw
  dsp::SampleFormat format = dsp::SampleFormat::kS16;  // the nearest of ours
  std::int64_t frames = -1;  // as the header says; -1 when not known beforehand
};

// A reason from elsewhere (strerror), as the middle of one of our lines.
std::string Lower(std::string s);

class Input {
 public:
  Input() = default;
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // On failure false, with error the reason and what to do (without the file's name).
  bool Open(const Options& o, std::string& error);
  const InputInfo& Info() const { return info_; }
  // Up to frames frames, interleaved, full scale 1; 0 at the end. On a read error, or when the
  // stream ends before its header said or inside a frame, -1 with error the reason and what to
  // do.
  long Read(float* out, std::size_t frames, std::string& error);

 private:
  long ReadRaw(float* out, std::size_t frames, std::string& error);
  InputInfo info_;
  int fd_ = -1;
  bool ownFd_ = false;
  SNDFILE* file_ = nullptr;
  std::int64_t got_ = 0;  // frames read so far
  std::vector<std::uint8_t> bytes_;
  std::size_t held_ = 0;  // bytes of a partial raw frame carried over
};

}  // namespace iqtone::correct
