// Helpers for the tests that play through the private test sound server: recording its null
// sink's monitor and locating a played sequence in the recording.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

// Runs the event loop (device notifications included) for ms milliseconds.
inline void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until done() holds, or at most timeoutMs milliseconds (a loaded machine
// may be slow, never this slow); returns whether it holds.
inline bool RunUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    RunFor(10);
  }
  return true;
}

struct Frame {
  std::int16_t left = 0;
  std::int16_t right = 0;
  bool operator==(const Frame&) const = default;
  bool silent() const { return left == 0 && right == 0; }
};

inline std::vector<Frame> FramesOf(const QByteArray& raw) {
  std::vector<Frame> frames(static_cast<std::size_t>(raw.size()) / 4);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(raw.constData()) + 4 * i;
    frames[i].left = static_cast<std::int16_t>(p[0] | (p[1] << 8));
    frames[i].right = static_cast<std::int16_t>(p[2] | (p[3] << 8));
  }
  return frames;
}

// A helper program run by the test, ended by its process id. Started with posix_spawn rather
// than QProcess: once QProcess (Qt 6.4) has started a child, ThreadSanitizer reports races
// between threads that synchronise correctly (the device's rings, libpulse's own threads), while
// a child started with posix_spawn or fork leaves it undisturbed.
class ChildProcess {
 public:
  // Runs `args` with standard output into the file `out` (created or emptied) or into a pipe
  // read by Output() when `out` is empty.
  ChildProcess(const std::vector<std::string>& args, const std::string& out = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    } else if (::pipe2(pipe_, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, pipe_[1], 1);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
  }
  ~ChildProcess() {
    Stop(SIGKILL);
    if (pipe_[0] >= 0) ::close(pipe_[0]);
  }
  bool Started() const { return pid_ > 0; }
  // Everything the child writes until it ends (for a child started without an output file).
  std::string Output() {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while (pipe_[0] >= 0 && (n = ::read(pipe_[0], chunk, sizeof chunk)) > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    }
    Stop(0);
    return text;
  }
  // Sends sig (none for 0), waits up to five seconds for the end, then kills.
  void Stop(int sig) {
    if (pid_ <= 0) return;
    if (sig != 0) ::kill(pid_, sig);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int pipe_[2] = {-1, -1};
};

// Stops or starts the private server through the fixture's own script, on the same socket. A
// start is tried twice: on a loaded machine one of PipeWire's daemons now and then ends at once
// (the script says "dbus-daemon ended while waiting"), which is the server's start, not the
// test's subject, and a failed start would take every later test of that server down with it.
inline bool ServerCtl(const char* what) {
  const char* ctl = std::getenv("IQTONE_TEST_SERVER_CTL");
  const char* dir = std::getenv("IQTONE_TEST_SERVER_DIR");
  if (ctl == nullptr || dir == nullptr) return false;
  const int tries = std::string(what) == "start" ? 2 : 1;
  for (int i = 0; i < tries; ++i) {
    // posix_spawn, as ChildProcess, not QProcess: a program that links JACK's client library
    // has threads that a forked child under ThreadSanitizer may not start again.
    char* argv[] = {const_cast<char*>(ctl), const_cast<char*>(what), const_cast<char*>(dir),
                    nullptr};
    pid_t pid = -1;
    int status = -1;
    if (posix_spawn(&pid, ctl, nullptr, nullptr, argv, environ) == 0) {
      for (int waited = 0; waited < 2000; ++waited) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (waited == 1999) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
        }
        ::usleep(10000);
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    }
    std::fprintf(stderr, "%s %s failed (see its messages above)\n", ctl, what);
  }
  return false;
}

// Plays one tone from its formula into the test sink through pacat, s16 at 48000 frames/s for
// `seconds`: frequency hz (negative: the right channel leads), each channel's amplitude a
// fraction of full scale. The file is written into dir; null when it cannot be.
inline std::unique_ptr<ChildProcess> PlayTone(const QTemporaryDir& dir, double hz, double amplitude,
                                              int seconds) {
  std::vector<std::int16_t> samples(2 * static_cast<std::size_t>(seconds) * 48000);
  for (std::size_t i = 0; i < samples.size() / 2; ++i) {
    const double phase = 2 * M_PI * hz * static_cast<double>(i) / 48000;
    samples[2 * i] = static_cast<std::int16_t>(std::lround(32767 * amplitude * std::sin(phase)));
    samples[2 * i + 1] =
        static_cast<std::int16_t>(std::lround(32767 * amplitude * std::cos(phase)));
  }
  const QString path = dir.filePath(QStringLiteral("tone.raw"));
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return nullptr;
  f.write(reinterpret_cast<const char*>(samples.data()),
          static_cast<qsizetype>(samples.size() * sizeof(std::int16_t)));
  f.close();
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"pacat", "-d", "iqtest", "--raw", "--format=s16le", "--rate=48000",
                               "--channels=2", path.toStdString()});
}

// Records the test sink's monitor with parec (s16le, 48000 Hz, stereo) into a file.
class MonitorRecorder {
 public:
  // Fails the test unless the private server is in use and the recording is running.
  void start(const char* source = "iqtest.monitor") {
    const char* server = std::getenv("PULSE_SERVER");
    ASSERT_NE(server, nullptr) << "PULSE_SERVER must point at the private test server";
    ASSERT_TRUE(dir_.isValid());
    path_ = dir_.filePath("monitor.raw");
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"parec", "-d", source, "--format=s16le", "--rate=48000",
                                 "--channels=2", "--raw", "--latency-msec=20"},
        path_.toStdString());
    ASSERT_TRUE(proc_->Started()) << "parec did not start";
    // The null sink runs all the time: data flows as soon as the stream is connected.
    ASSERT_TRUE(RecordOn(4800)) << "parec records nothing";
  }
  // Frames recorded so far.
  std::size_t frames() const { return static_cast<std::size_t>(QFileInfo(path_).size() / 4); }
  // Waits until `more` frames beyond those recorded so far are in; false if they do not come.
  bool RecordOn(std::size_t more) {
    const std::size_t target = frames() + more;
    return RunUntil([&] { return frames() >= target; });
  }
  // What is recorded so far, the recording going on.
  std::vector<Frame> sofar() const {
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return FramesOf(f.readAll());
  }
  std::vector<Frame> stop() {
    if (proc_) proc_->Stop(SIGTERM);
    QFile f(path_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return FramesOf(f.readAll());
  }

 private:
  QTemporaryDir dir_;
  QString path_;
  std::unique_ptr<ChildProcess> proc_;
};

// Where in rec, at or after from, the frames want[0..n) appear; -1 if nowhere.
inline long Find(const std::vector<Frame>& rec, std::size_t from, const std::vector<Frame>& want,
                 std::size_t wantFrom, std::size_t n) {
  if (wantFrom + n > want.size()) return -1;
  for (std::size_t i = from; i + n <= rec.size(); ++i) {
    std::size_t k = 0;
    while (k < n && rec[i + k] == want[wantFrom + k]) ++k;
    if (k == n) return static_cast<long>(i);
  }
  return -1;
}

// How many frames from rec[at] on equal want[wantFrom] on.
inline std::size_t MatchLength(const std::vector<Frame>& rec, std::size_t at,
                               const std::vector<Frame>& want, std::size_t wantFrom) {
  std::size_t k = 0;
  while (at + k < rec.size() && wantFrom + k < want.size() && rec[at + k] == want[wantFrom + k]) {
    ++k;
  }
  return k;
}

inline bool AllSilent(const std::vector<Frame>& rec, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < rec.size(); ++i) {
    if (!rec[i].silent()) return false;
  }
  return true;
}
