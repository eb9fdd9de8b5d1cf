/*
 * Gives the render tests their tools: scratch folders, child processes with captured output, a
 * strict WAV reader, reference streams and a tone measurement. A run forks, sets up signals,
 * limits and descriptors in the child, executes the program and returns its wait status with the
 * captured text. The reference streams are computed inside the test process, so a program's output
 * can be compared with them byte for byte. SynthStream works on global synthesizer state and
 * resets it on each call, so two calls must not overlap.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "dsp/dspfil.h"
#include "dsp/synth.h"

namespace rendertest {

namespace {

// A run that takes longer is killed, and its Result carries status -1.
constexpr int kRunTimeoutSeconds = 120;

// Runs in the forked child, so it uses bare write and _exit: the stdio buffers and exit handlers
// copied from the test runner must not be flushed or run a second time. The reason is fetched
// first, before a write can change errno.
[[noreturn]] void ChildFail(const char* what) {
  const char* reason = std::strerror(errno);
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, ": ", 2);
  (void)!::write(2, reason, std::strlen(reason));
  (void)!::write(2, "\n", 1);
  ::_exit(127);
}

// The pointers refer to the strings passed in, which must stay alive and unchanged until execv.
// Callers build the list before fork, so the child need not allocate memory; the closing null is
// how execv finds the end.
std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void RedirectTo(const std::string& path, int fd) {
  const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (f < 0) ChildFail("open capture file");
  if (::dup2(f, fd) < 0) ChildFail("dup2");
  ::close(f);
}

// The test runner may ignore or block signals; the program must start with the defaults.
void ResetSignals() {
  // Ignored signals and the blocked mask are both carried across execv, so each has to be reset
  // here.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) ::signal(s, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/iqtone-render-test.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
  // the pattern.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name.data();
}

ScratchDir::~ScratchDir() {
  // With an error code remove_all reports failure without throwing a filesystem error, which a
  // destructor must not let out.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Maps each direct entry to its size, so comparing two listings shows added, removed and resized
// files, but not changed content of equal length. Subfolders are not entered, and lstat measures a
// link itself, not its target. An entry that vanishes before lstat is listed with size 0.
std::map<std::string, std::int64_t> ScratchDir::List() const {
  std::map<std::string, std::int64_t> names;
  for (const auto& e : std::filesystem::directory_iterator(path_)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    names[e.path().filename().string()] = st.st_size;
  }
  return names;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string RendererPath() { return IQTONE_RENDER_EXE; }

bool Result::Exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

bool Result::Signaled(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

std::string Result::Describe() const {
  std::ostringstream s;
  // -1 is WaitWithTimeout's own marker and not a wait status, so it is handled before the status
  // macros.
  if (status == -1) {
    s << "did not finish in time";
  } else if (WIFEXITED(status)) {
    s << "exit " << WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s << "killed by signal " << WTERMSIG(status);
  }
  s << "; stderr: [" << err << "]";
  return s.str();
}

// Polls every 5 ms and returns the raw wait status. At the deadline the child is killed and then
// reaped, so no zombie stays behind, and the result is -1 whatever the final status was.
int WaitWithTimeout(pid_t pid, int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result RunProgram(const Invocation& run) {
  // Output goes to files, not pipes, so a child that prints a lot cannot block while the parent
  // only waits. The folder disappears on return, hence both files are read into the result first.
  ScratchDir capture;
  const std::string outPath = capture / "stdout";
  const std::string errPath = capture / "stderr";
  const std::string program = run.program.empty() ? RendererPath() : run.program;
  auto argv = Argv(program, run.args);

  int closedPipe[2] = {-1, -1};
  if (run.stdoutPipeClosed) {
    // The read end is closed before the fork, so no process holds it and the child's first write
    // to standard output meets a broken pipe.
    if (::pipe(closedPipe) != 0) throw std::runtime_error("pipe failed");
    ::close(closedPipe[0]);
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ResetSignals();
    // This also affects the capture files opened below: 0644 under mask 077 becomes 0600, which
    // the owner can still read.
    if (run.umask) ::umask(*run.umask);
    if (run.fileSize) {
      const struct rlimit lim { *run.fileSize, *run.fileSize };
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ChildFail("setrlimit");
    }
    if (run.stdoutPipeClosed) {
      ::dup2(closedPipe[1], 1);
      ::close(closedPipe[1]);
    } else {
      RedirectTo(run.stdoutPath.empty() ? outPath : run.stdoutPath, 1);
    }
    RedirectTo(errPath, 2);
    ::execv(program.c_str(), argv.data());
    // Reached only when execv fails; the run then shows up as exit 127 with the reason in the
    // captured stderr.
    ChildFail("execv");
  }
  if (run.stdoutPipeClosed) ::close(closedPipe[1]);
  Result result;
  result.status = WaitWithTimeout(pid, kRunTimeoutSeconds);
  // With another target or a closed pipe there is no stdout capture file, and out stays empty.
  if (run.stdoutPath.empty() && !run.stdoutPipeClosed) result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

// Returns while the child is still running. The caller must wait for the pid and keep captureDir
// in place until it has read the output.
pid_t StartProgram(const std::vector<std::string>& args, const std::string& captureDir,
                   const std::string& which) {
  const std::string program = which.empty() ? RendererPath() : which;
  auto argv = Argv(program, args);
  const std::string outPath = captureDir + "/stdout";
  const std::string errPath = captureDir + "/stderr";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ResetSignals();
    RedirectTo(outPath, 1);
    RedirectTo(errPath, 2);
    ::execv(program.c_str(), argv.data());
    ChildFail("execv");
  }
  return pid;
}

// Returns an empty string on success, otherwise what is wrong; wav may then be partly filled.
std::string ParseWav(const std::string& bytes, Wav& wav) {
  // Little-endian, taken from the highest byte down: 80 BB 00 00 gives 0xBB80, 48000. The cast to
  // an unsigned byte prevents sign extension. Neither reader checks bounds, so the callers do it
  // first.
  auto u32 = [&bytes](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
  };
  auto u16 = [&bytes](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
  };
  if (bytes.size() < 12) return "shorter than a RIFF header";
  if (bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return "not RIFF/WAVE";
  }
  wav.riffSize = u32(4);
  // The RIFF size leaves out its own 8 leading bytes: a 444-byte file states 436. The sum is made
  // in 64 bits so that it cannot wrap.
  if (static_cast<std::uint64_t>(wav.riffSize) + 8 != bytes.size()) {
    return "RIFF size " + std::to_string(wav.riffSize) + " does not match file size " +
           std::to_string(bytes.size());
  }
  bool haveFmt = false;
  bool haveData = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (body + size > bytes.size()) return "chunk '" + id + "' runs past the end";
    if (id == "fmt ") {
      if (size < 16) return "fmt chunk too small";
      wav.format = u16(body);
      wav.channels = u16(body + 2);
      wav.rate = static_cast<int>(u32(body + 4));
      wav.byteRate = static_cast<int>(u32(body + 8));
      wav.blockAlign = u16(body + 12);
      wav.bits = u16(body + 14);
      haveFmt = true;
    } else if (id == "data") {
      if (!haveFmt) return "data chunk before fmt chunk";
      wav.data = bytes.substr(body, size);
      haveData = true;
    }
    // Chunks of odd size are followed by a pad byte: a size of 5 moves on by 8 + 5 + 1 = 14.
    at = body + size + (size & 1);
  }
  // Catches both a remainder too short for a chunk header and a missing pad byte, which puts at
  // one past the end.
  if (at != bytes.size()) return "trailing bytes after the last chunk";
  if (!haveFmt) return "no fmt chunk";
  if (!haveData) return "no data chunk";
  return "";
}

// Joins little-endian byte pairs whatever the host's byte order: FE FF becomes -2. An odd last
// byte is dropped.
std::vector<std::int16_t> Samples(const std::string& raw) {
  std::vector<std::int16_t> s(raw.size() / 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto lo = static_cast<std::uint8_t>(raw[2 * i]);
    const auto hi = static_cast<std::uint8_t>(raw[2 * i + 1]);
    s[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return s;
}

std::string SynthStream(int f1, int a1, int f2, int a2, int delay, std::int64_t frames) {
  // Settings, running state and both delay lines are cleared, so that nothing from an earlier call
  // leaks into the stream.
  toneState = ToneState{};
  toneState.freq1 = f1;
  toneState.ampl1 = a1;
  toneState.freq2 = f2;
  toneState.ampl2 = a2;
  std::memset(dline1, 0, sizeof dline1);
  std::memset(dline2, 0, sizeof dline2);
  DesignFilterPair(delay, 48000, coef1, coef2);
  std::string out(static_cast<std::size_t>(frames * 4), '\0');
  // The size is passed in 32 bits, so at 4 bytes a frame frames must not exceed 536870911.
  auto size = static_cast<std::int32_t>(out.size());
  FillTwoToneBuffer(reinterpret_cast<std::uint8_t*>(out.data()), size);
  return out;
}

std::string PreciseStream(const iqtone::dsp::PreciseSettings& s, std::size_t frames) {
  iqtone::dsp::PreciseSynth synth(s);
  std::string out(frames * static_cast<std::size_t>(synth.BytesPerFrame()), '\0');
  synth.Fill(reinterpret_cast<std::uint8_t*>(out.data()), frames);
  return out;
}

std::vector<double> FloatSamples(const std::string& raw) {
  std::vector<double> out(raw.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    float v = 0;
    // Copied bytewise because the string's data need not be aligned for a float; the bytes are
    // taken in the host's order.
    std::memcpy(&v, raw.data() + 4 * i, 4);
    out[i] = v;
  }
  return out;
}

// Averages right + i*left against a rotating phasor: a tone of amplitude A at +freqHz gives
// magnitude A, one at -freqHz nearly cancels. Cancelling is exact only over whole periods, so
// count should cover them; it must not be 0, and stereo needs 2 * (first + count) values. Phase is
// counted from frame 0, not from first.
std::complex<double> ToneAt(const std::vector<double>& stereo, double rate, double freqHz,
                            std::size_t first, std::size_t count) {
  std::complex<long double> sum = 0;
  // Radians per frame: 1000 Hz at a rate of 48000 gives -2π/48, about -0.131.
  const long double step = -2.0L * std::numbers::pi_v<long double> * freqHz / rate;
  for (std::size_t n = first; n < first + count; ++n) {
    // The phase from n itself, not accumulated, so that rounding does not build up.
    const long double angle = step * static_cast<long double>(n);
    const std::complex<long double> x(stereo[2 * n + 1], stereo[2 * n]);
    sum += x * std::complex<long double>(std::cos(angle), std::sin(angle));
  }
  return std::complex<double>(sum / static_cast<long double>(count));
}

}  // namespace rendertest
