/*
 * Checks the text of the progress line and when it reaches the screen. Progress::Line is tested as
 * a plain function of frame counts and rate, while RunBar feeds a whole render's updates into a
 * descriptor and Drain collects what comes out at the other end. A pipe stands for redirected
 * output, a pseudo-terminal for a user's screen.
 */
#include "render/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

using iqtone::render::Progress;

// Stops at end of file or on an error. Here the writing side is still open, so the end is EAGAIN
// from an empty non-blocking descriptor; a blocking one would hang.
std::string Drain(int fd) {
  std::string got;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

void RunBar(int fd, std::int64_t total) {
  Progress p(fd, total);
  // The last step is cut to total: for 480000 frames the 88th update would be 484000 and becomes
  // 480000, so the bar ends on exactly 100%.
  for (std::int64_t done = 0; done < total; done += 5500) p.Update(std::min(done + 5500, total));
  p.Clear();
}

TEST(RenderProgress, LineShowsTheShareDone) {
  const std::int64_t total = 600 * 48000;
  const std::string start = Progress::Line(0, total);
  const std::string half = Progress::Line(total / 2, total);
  const std::string end = Progress::Line(total, total);
  auto bars = [](const std::string& s) { return std::count(s.begin(), s.end(), '#'); };
  EXPECT_NE(start.find("  0%"), std::string::npos) << start;
  EXPECT_NE(half.find(" 50%"), std::string::npos) << half;
  EXPECT_NE(end.find("100%"), std::string::npos) << end;
  EXPECT_EQ(bars(start), 0);
  EXPECT_EQ(bars(half) * 2, bars(end));
  EXPECT_NE(half.find("300.0 of 600.0 s"), std::string::npos) << half;
  EXPECT_EQ(start.size(), end.size());  // the line never jumps about
}

TEST(RenderProgress, SecondsFollowTheRate) {
  struct Case {
    std::int32_t rate;
    std::int64_t done;
    std::int64_t total;
    const char* shows;
  };
  const Case cases[] = {
      {48000, 48000, 96000, "1.0 of 2.0 s"},
      {384000, 3 * 384000, 6 * 384000, "3.0 of 6.0 s"},
      {44100, 22050, 441000, "0.5 of 10.0 s"},
  };
  for (const Case& c : cases) {
    const std::string line = Progress::Line(c.done, c.total, c.rate);
    EXPECT_NE(line.find(c.shows), std::string::npos) << line;
  }
}

TEST(RenderProgress, NothingWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  // Ten seconds does draw a bar on a terminal, so silence here is due to the pipe and not to the
  // length.
  RunBar(fds[1], 10 * 48000);
  EXPECT_EQ(Drain(fds[0]), "");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(RenderProgress, TerminalShowsABarForLongRendersOnly) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);

  RunBar(tty, Progress::kMinFrames);  // 2 s: over before a bar would help
  EXPECT_EQ(Drain(master), "");

  // Nothing reads the master until RunBar returns, so all it prints must fit in the terminal's
  // buffer.
  RunBar(tty, 10 * 48000);
  const std::string shown = Drain(master);
  EXPECT_NE(shown.find("100%"), std::string::npos) << shown;
  EXPECT_NE(shown.find('\r'), std::string::npos);
  // Cleared at the end: the last thing written blanks the line and returns to its start.
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), '\r');
  ::close(tty);
  ::close(master);
}

}  // namespace
