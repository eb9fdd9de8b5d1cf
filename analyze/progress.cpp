/*
 * Draws one line on a terminal and rewrites it in place while input is read. Update decides
 * whether a redraw is due, Line makes the text and WriteAll sends it. The widest line shown so far
 * is remembered, so that Update and Clear can blank out leftovers.
 */
#include "analyze/progress.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace iqtone::analyze {

namespace {

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal such as Ctrl-C can interrupt the write before anything is sent; it is simply tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a bar that cannot be shown is no reason to stop
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ReadProgress::ReadProgress(int fd, std::int64_t totalFrames, std::int32_t rate)
    : fd_(fd),
      total_(totalFrames),
      rate_(rate),
      terminal_(::isatty(fd) == 1),
      started_(std::chrono::steady_clock::now()) {}

std::string ReadProgress::Line(std::int64_t doneFrames, std::int64_t totalFrames,
                               std::int32_t rate) {
  const double done = static_cast<double>(doneFrames) / rate;
  char text[128];
  if (totalFrames <= 0) {
    std::snprintf(text, sizeof text,
                  "iqtone-analyze: reading, %.1f s so far (Ctrl-C to stop and measure)", done);
    return text;
  }
  constexpr int kWidth = 30;
  // Without this limit the count of dots below would go negative and become a huge size.
  if (doneFrames > totalFrames) doneFrames = totalFrames;
  // Halfway, 240000 of 480000 frames give 240000 * 30 / 480000 = 15 marks and 15 dots.
  const int filled = static_cast<int>(doneFrames * kWidth / totalFrames);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kWidth - filled), '.');
  std::snprintf(text, sizeof text, "iqtone-analyze [%s] %3d%%  %.1f of %.1f s", bar.c_str(),
                static_cast<int>(doneFrames * 100 / totalFrames), done,
                static_cast<double>(totalFrames) / rate);
  return text;
}

void ReadProgress::Update(std::int64_t doneFrames) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - started_ < std::chrono::milliseconds(500)) return;
  // width_ is 0 while nothing is shown, so the first line is not held back.
  if (width_ > 0 && now - lastShown_ < std::chrono::milliseconds(100)) return;
  lastShown_ = now;
  const std::string line = Line(doneFrames, total_, rate_);
  // A 57-character line after one of 60 gets 3 spaces to cover the old tail.
  const std::size_t pad = width_ > line.size() ? width_ - line.size() : 0;
  width_ = std::max(width_, line.size());
  WriteAll(fd_, "\r" + line + std::string(pad, ' '));
}

void ReadProgress::Clear() {
  // Makes a second call harmless, such as the destructor's after an explicit Clear.
  if (width_ == 0) return;
  // The blank line made in place: GCC 12 warns (-Wrestrict, falsely) on "\r" + std::string.
  std::string blank(width_ + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  WriteAll(fd_, blank);
  width_ = 0;
}

}  // namespace iqtone::analyze
