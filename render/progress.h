// A one-line progress bar on standard error for long renders to a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace iqtone::render {

class Progress {
 public:
  // Renders up to this length (2 s at 48000 frames per second) finish too soon for a bar to help.
  static constexpr std::int64_t kMinFrames = 2 * 48000;

  // Shows a bar only when fd is a terminal and the render is longer than 2 s at rate.
  Progress(int fd, std::int64_t totalFrames, std::int32_t rate = 48000);
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool Shown() const { return enabled_; }
  void Update(std::int64_t doneFrames);
  // Erases the bar, so that what follows starts on a clean line.
  void Clear();

  // The line without the carriage return, for a given state; exposed for the tests.
  static std::string Line(std::int64_t doneFrames, std::int64_t totalFrames,
                          std::int32_t rate = 48000);

 private:
  int fd_;
  std::int64_t total_;
  std::int32_t rate_;
  bool enabled_;
  int lastPermille_ = -1;
  std::size_t lastWidth_ = 0;
};

}  // namespace iqtone::render
