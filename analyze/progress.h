// A one-line progress bar on standard error while a long input is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace iqtone::analyze {

class ReadProgress {
 public:
  // Nothing is shown unless fd is a terminal, and then only once reading has taken longer than
  // half a second: a file read in a blink needs no bar. total 0: the length is not known.
  ReadProgress(int fd, std::int64_t totalFrames, std::int32_t rate);
  ~ReadProgress() { Clear(); }
  ReadProgress(const ReadProgress&) = delete;
  ReadProgress& operator=(const ReadProgress&) = delete;

  void Update(std::int64_t doneFrames);
  void Clear();

  // The line for a state, without the carriage return; exposed for the tests.
  static std::string Line(std::int64_t doneFrames, std::int64_t totalFrames, std::int32_t rate);

 private:
  int fd_;
  std::int64_t total_;
  std::int32_t rate_;
  bool terminal_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastShown_;
  std::size_t width_ = 0;
};

}  // namespace iqtone::analyze
