// The real program against a private sound server: started the way a user starts it, it must be
// heard within a second playing the 1 kHz I/Q tone, and it must end cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kRate = 48000;
using Clock = std::chrono::steady_clock;

struct Frame {
  std::int16_t left;
  std::int16_t right;
};

// A child process started by the test, ended by its id.
class Child {
 public:
  // env: the environment to run in; empty means the test's own.
  Child(std::vector<std::string> args, int stdoutFd, int stderrFd = -1,
        std::vector<std::string> env = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char** useEnv = env.empty() ? environ : envp.data();
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), useEnv) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Sends sig and waits up to timeout; returns the wait status, or -1 if it did not end.
  int Stop(int sig, std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// Reads whole frames from fd until the recording holds `frames`, or the deadline passes.
bool RecordUntil(int fd, std::vector<Frame>& rec, std::string& partial, std::size_t frames,
                 Clock::time_point deadline) {
  char chunk[8192];
  while (rec.size() < frames) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    partial.append(chunk, std::size_t(n));
    const std::size_t whole = partial.size() / 4;
    for (std::size_t i = 0; i < whole; ++i) {
      const auto* b = reinterpret_cast<const unsigned char*>(partial.data() + 4 * i);
      rec.push_back({std::int16_t(b[0] | (b[1] << 8)), std::int16_t(b[2] | (b[3] << 8))});
    }
    partial.erase(0, whole * 4);
  }
  return true;
}

TEST(Program, PlaysTheOneKilohertzToneWithinASecondAndQuitsOnSigterm) {
  const char* server = std::getenv("PULSE_SERVER");
  ASSERT_TRUE(server != nullptr && *server != '\0')
      << "PULSE_SERVER is not set: this test needs the private test sound server";
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  Child parec({"parec", "-d", "iqtest.monitor", "--format=s16le", "--rate=48000", "--channels=2",
               "--raw", "--latency-msec=20"},
              pipeFds[1]);
  ::close(pipeFds[1]);
  ASSERT_GT(parec.pid(), 0) << "parec could not be started";

  std::vector<Frame> rec;
  std::string partial;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The recorder runs before the program starts, so the start is inside the recording.
  ASSERT_TRUE(RecordUntil(pipeFds[0], rec, partial, kRate / 5, deadline))
      << "no recording from iqtest.monitor";
  const std::size_t launch = rec.size();

  Child program({IQTONE_BINARY}, -1);
  ASSERT_GT(program.pid(), 0);
  const bool recorded = RecordUntil(pipeFds[0], rec, partial, launch + 2 * kRate, deadline);
  const bool stillRunning = program.Running();
  const int status = program.Stop(SIGTERM, std::chrono::seconds(10));
  parec.Stop(SIGTERM, std::chrono::seconds(5));
  ::close(pipeFds[0]);

  ASSERT_TRUE(recorded) << "the recording stalled after " << rec.size() << " frames";
  ASSERT_TRUE(stillRunning) << "iqtone ended by itself";
  ASSERT_NE(status, -1) << "iqtone did not end within 10 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "iqtone did not quit cleanly on SIGTERM (wait status " << status << ")";

  // Onset: the first clearly audible frame after the start.
  std::size_t onset = rec.size();
  for (std::size_t i = launch; i < rec.size(); ++i) {
    if (std::abs(rec[i].left) > 2000 || std::abs(rec[i].right) > 2000) {
      onset = i;
      break;
    }
  }
  ASSERT_LT(onset, rec.size()) << "nothing audible in 2 s after the start";
  std::printf("tone heard %.3f s after the start\n", double(onset - launch) / kRate);
  EXPECT_LT(onset - launch, std::size_t(kRate)) << "the tone came later than one second";

  // What came before is silence: the recorder's own lead-in and the program's first buffers,
  // filled before any tone was set (apart from the filter's ramp just before the onset).
  int before = 0;
  for (std::size_t i = 0; i + 100 < onset; ++i)
    before = std::max({before, std::abs(int(rec[i].left)), std::abs(int(rec[i].right))});
  EXPECT_LE(before, 2) << "the lead-in is not silent";

  // Half a second of steady tone, 50 ms after the onset.
  const std::size_t from = onset + kRate / 20;
  const std::size_t count = kRate / 2;
  ASSERT_LE(from + count + 12, rec.size());

  // Right + j*left turns once per period: counter-clockwise for a positive frequency, which is
  // sine on the left with the cosine on the right leading it.
  auto z = [&](std::size_t i) { return std::complex<double>(rec[i].right, rec[i].left); };
  std::complex<double> turn = 0;
  double minMag = 1e9, maxMag = 0;
  int peakL = 0, peakR = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    turn += z(i + 1) * std::conj(z(i));
    const double m = std::abs(z(i));
    minMag = std::min(minMag, m);
    maxMag = std::max(maxMag, m);
    peakL = std::max(peakL, std::abs(int(rec[i].left)));
    peakR = std::max(peakR, std::abs(int(rec[i].right)));
  }
  const double hz = std::arg(turn) * kRate / (2 * M_PI);
  EXPECT_NEAR(hz, 1000.0, 1.0);
  EXPECT_NEAR(peakL, 16000, 400);
  EXPECT_NEAR(peakR, 16000, 400);
  // Equal amplitudes in quadrature and no gap anywhere: the pair's magnitude stays put.
  EXPECT_GT(minMag, 15000.0);
  EXPECT_LT(maxMag, 17000.0);

  // The right channel is the left one a quarter period (12 frames) early.
  double lead = 0, lag = 0, energy = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    lead += double(rec[i].right) * rec[i + 12].left;
    lag += double(rec[i + 12].right) * rec[i].left;
    energy += double(rec[i].left) * rec[i].left;
  }
  EXPECT_GT(lead / energy, 0.99);
  EXPECT_LT(lag / energy, -0.99);
}

// Reads what a child writes to fd until it closes it or the deadline passes.
std::string ReadAll(int fd, Clock::time_point deadline) {
  std::string text;
  char chunk[512];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) break;
    if (p.revents == 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, std::size_t(n));
  }
  return text;
}

// The test's own environment less everything that names a display.
std::vector<std::string> EnvironmentWithoutDisplay() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    if (var.rfind("DISPLAY=", 0) != 0 && var.rfind("WAYLAND_DISPLAY=", 0) != 0 &&
        var.rfind("QT_QPA_PLATFORM=", 0) != 0)
      env.push_back(var);
  }
  return env;
}

// Runs a command to its end and returns its standard output, or nothing if it failed.
std::optional<std::string> Output(std::vector<std::string> args, std::vector<std::string> env) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  Child child(std::move(args), out[1], -1, std::move(env));
  ::close(out[1]);
  const std::string text = ReadAll(out[0], Clock::now() + std::chrono::seconds(20));
  ::close(out[0]);
  const int status = child.Stop(0, std::chrono::seconds(10));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// A private X server on a display number of its own choosing, for as long as the object lives.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    server_ = std::make_unique<Child>(
        std::vector<std::string>{IQTONE_XVFB, "-displayfd", std::to_string(fds[1]), "-nolisten",
                                 "tcp", "-screen", "0", "1024x768x24"},
        -1);
    ::close(fds[1]);
    const std::string number = ReadAll(fds[0], Clock::now() + std::chrono::seconds(20));
    ::close(fds[0]);
    if (!number.empty() && number.back() == '\n')
      display_.assign(":").append(number, 0, number.size() - 1);
  }
  // Empty when the server did not start.
  const std::string& Display() const { return display_; }

 private:
  std::unique_ptr<Child> server_;
  std::string display_;
};

// The window destroyed behind the toolkit's back (no close request, as `xdotool windowclose` or
// a window manager's clean-up does it) ends the program as its close box would; it must not go on
// playing with no window to stop it from.
TEST(Program, EndsWhenItsWindowIsDestroyedFromOutside) {
  XServer x;
  ASSERT_FALSE(x.Display().empty()) << IQTONE_XVFB << " did not start";
  std::vector<std::string> env = EnvironmentWithoutDisplay();
  env.push_back("DISPLAY=" + x.Display());
  env.push_back("QT_QPA_PLATFORM=xcb");

  Child program({IQTONE_BINARY}, -1, -1, env);
  ASSERT_GT(program.pid(), 0);
  // --sync waits until the program's window is there.
  const auto found = Output(
      {IQTONE_XDOTOOL, "search", "--sync", "--onlyvisible", "--pid", std::to_string(program.pid())},
      env);
  ASSERT_TRUE(found.has_value() && !found->empty()) << "the window did not appear";
  const std::string window = found->substr(0, found->find('\n'));
  ASSERT_TRUE(program.Running()) << "iqtone ended before its window was touched";
  ASSERT_TRUE(Output({IQTONE_XDOTOOL, "windowclose", window}, env).has_value());

  const int status = program.Stop(0, std::chrono::seconds(10));
  ASSERT_NE(status, -1) << "iqtone went on running after its window was destroyed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

// Started outside a desktop session, the program says why it cannot open its window and fails.
TEST(Program, WithoutADisplayEndsWithAClearMessage) {
  std::vector<std::string> env = EnvironmentWithoutDisplay();
  int errPipe[2];
  ASSERT_EQ(::pipe(errPipe), 0);
  Child program({IQTONE_BINARY}, -1, errPipe[1], env);
  ::close(errPipe[1]);
  ASSERT_GT(program.pid(), 0);
  const std::string err = ReadAll(errPipe[0], Clock::now() + std::chrono::seconds(10));
  ::close(errPipe[0]);
  const int status = program.Stop(0, std::chrono::seconds(10));
  ASSERT_NE(status, -1) << "iqtone kept running without a display";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
  EXPECT_NE(err.find("iqtone: there is no display"), std::string::npos) << err;
  EXPECT_NE(err.find("DISPLAY"), std::string::npos) << err;
}

}  // namespace
