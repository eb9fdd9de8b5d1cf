// Helpers for the renderer's tests: scratch folders, running the real program, reading WAV files.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dsp/precise.h"

namespace rendertest {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names in the folder (hidden ones included) with their sizes.
  std::map<std::string, std::int64_t> List() const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

struct Invocation {
  explicit Invocation(std::vector<std::string> a) : args(std::move(a)) {}
  Invocation& Program(std::string p) {
    program = std::move(p);
    return *this;
  }
  Invocation& StdoutTo(std::string path) {
    stdoutPath = std::move(path);
    return *this;
  }
  Invocation& StdoutPipeClosed() {
    stdoutPipeClosed = true;
    return *this;
  }
  Invocation& Umask(mode_t m) {
    umask = m;
    return *this;
  }
  Invocation& FileSizeLimit(rlim_t bytes) {
    fileSize = bytes;
    return *this;
  }

  std::vector<std::string> args;   // after the program name
  std::string program;             // empty: the iqtone-render under test
  std::string stdoutPath;          // empty: captured into Result::out
  bool stdoutPipeClosed = false;   // a pipe whose reader has already gone
  std::optional<mode_t> umask;     // set in the child before exec
  std::optional<rlim_t> fileSize;  // RLIMIT_FSIZE in bytes for the child
};

struct Result {
  int status = -1;  // raw waitpid status
  std::string out;
  std::string err;
  bool Exited(int code) const;
  bool Signaled(int sig) const;
  std::string Describe() const;  // for failure messages
};

// Runs to completion (a hang guard kills it after a generous time and reports that).
Result RunProgram(const Invocation& run);

// Starts the program in the background with stdout and stderr sent to files in capture dir.
// program: empty for the iqtone-render under test.
pid_t StartProgram(const std::vector<std::string>& args, const std::string& captureDir,
                   const std::string& program = {});
// Waits up to timeoutSeconds; kills it and returns -1 on a hang.
int WaitWithTimeout(pid_t pid, int timeoutSeconds);

std::string RendererPath();

// A RIFF/WAVE reader that walks the chunks the way an ordinary tool does.
struct Wav {
  int format = 0;
  int channels = 0;
  int rate = 0;
  int byteRate = 0;
  int blockAlign = 0;
  int bits = 0;
  std::uint32_t riffSize = 0;
  std::string data;  // the data chunk's bytes
};
// Returns an error text, or empty when bytes is a well-formed WAV file.
std::string ParseWav(const std::string& bytes, Wav& wav);

// Interleaved samples of raw s16le bytes.
std::vector<std::int16_t> Samples(const std::string& raw);

// The synthesizer's own stream from a zero state: phases 0, empty delay lines, the filter pair
// designed for delay, filled in one call.
std::string SynthStream(int f1, int a1, int f2, int a2, int delay, std::int64_t frames);

// The precise synthesizer's stream for s, from its start, filled in one call.
std::string PreciseStream(const iqtone::dsp::PreciseSettings& s, std::size_t frames);

// Interleaved stereo samples of raw f32le bytes, as doubles.
std::vector<double> FloatSamples(const std::string& raw);

// The complex amplitude of the tone at freqHz (either sign) in interleaved left/right samples,
// over count frames from frame first: the mean of (right + i left) e^(-i 2 pi f t), so that a tone
// whose left channel is A sin(2 pi f t + phi) and right A cos(2 pi f t + phi) gives A e^(i phi).
// Exact for a whole number of the tone's periods, made here from the formula alone.
std::complex<double> ToneAt(const std::vector<double>& stereo, double rate, double freqHz,
                            std::size_t first, std::size_t count);

}  // namespace rendertest
