/*
 * Redraws a single terminal line in place as frames are rendered. The constructor decides once
 * whether to draw at all, and Update and Clear do nothing otherwise. Update formats through Line
 * and remembers the width drawn, which Clear later uses to blank the line.
 */
#include "render/progress.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "render/options.h"
#include "fileio/output.h"

namespace iqtone::render {

namespace {

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a bar that cannot be shown is no reason to stop
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// The threshold scales with the rate: 96000 / 48000 * 44100 gives 88200 frames, still 2 s.
Progress::Progress(int fd, std::int64_t totalFrames, std::int32_t rate)
    : fd_(fd),
      total_(totalFrames),
      rate_(rate),
      enabled_(totalFrames > kMinFrames / kSampleRate * rate && ::isatty(fd) == 1) {}

std::string Progress::Line(std::int64_t doneFrames, std::int64_t totalFrames, std::int32_t rate) {
  constexpr int kWidth = 30;
  if (totalFrames <= 0) totalFrames = 1;
  // Without this cap, filled could exceed kWidth and the count of dots below would wrap to a huge
  // size.
  if (doneFrames > totalFrames) doneFrames = totalFrames;
  // Rounds down: 24000 of 96000 frames gives 7 marks and 23 dots.
  const int filled = static_cast<int>(doneFrames * kWidth / totalFrames);
  std::string line = "iqtone-render [";
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(kWidth - filled), '.');
  // The seconds done take the width of the total, so the line keeps its length throughout.
  char total[32];
  const int totalWidth =
      std::snprintf(total, sizeof total, "%.1f", static_cast<double>(totalFrames) / rate);
  char tail[96];
  std::snprintf(tail, sizeof tail, "] %3d%%  %*.1f of %s s",
                static_cast<int>(doneFrames * 100 / totalFrames), totalWidth,
                static_cast<double>(doneFrames) / rate, total);
  line += tail;
  return line;
}

void Progress::Update(std::int64_t doneFrames) {
  if (!enabled_) return;
  const int permille = static_cast<int>(doneFrames * 1000 / total_);
  // Redraws only when the thousandth changes, so short steps don't flood the terminal.
  if (permille == lastPermille_) return;
  lastPermille_ = permille;
  const std::string line = Line(doneFrames, total_, rate_);
  lastWidth_ = line.size();
  WriteAll(fd_, "\r" + line);
  fileio::SetProgressLineShown(true);
}

void Progress::Clear() {
  // A zero width means nothing is drawn, so the destructor can call this again harmlessly.
  if (!enabled_ || lastWidth_ == 0) return;
  // The blank line made in place: GCC 12 warns (-Wrestrict, falsely) on "\r" + std::string.
  std::string blank(lastWidth_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  WriteAll(fd_, blank);
  lastWidth_ = 0;
  // Lets the next Update draw even at an unchanged thousandth.
  lastPermille_ = -1;
  fileio::SetProgressLineShown(false);
}

}  // namespace iqtone::render
