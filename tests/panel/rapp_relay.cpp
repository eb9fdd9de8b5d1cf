// A transmitter's amplifier between two sinks of the sound server: records SOURCE (the monitor
// of the sink the bench plays on), runs every frame through the memoryless soft limiter of
// tests/measure/rapp_model.h (Rapp's AM/AM with Saleh's AM/PM) built from the parameters given,
// and plays the result into SINK, whose monitor the bench records. The frame is the complex
// sample right + j left, as the bench plays it. Runs until SIGTERM or SIGINT; says "ready" on
// standard output once both streams are up.
//   rapp_relay SOURCE SINK RATE GAIN ASAT P ALPHA BETA
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rapp_model.h"

namespace {

std::atomic<bool> stop{false};

void Stop(int) { stop.store(true); }

pa_simple* Connect(pa_stream_direction_t direction, const char* device, const pa_sample_spec& ss,
                   const pa_buffer_attr& attr) {
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "rapp_relay", direction, device,
                               direction == PA_STREAM_RECORD ? "amplifier in" : "amplifier out",
                               &ss, nullptr, &attr, &error);
  if (s == nullptr)
    std::fprintf(stderr, "rapp_relay: cannot open %s: %s\n", device, pa_strerror(error));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s SOURCE SINK RATE GAIN ASAT P ALPHA BETA\n", argv[0]);
    return 2;
  }
  const int rate = std::atoi(argv[3]);
  const rapptest::RappModel model{std::atof(argv[4]), std::atof(argv[5]), std::atof(argv[6]),
                                  std::atof(argv[7]), std::atof(argv[8])};
  struct sigaction sa {};
  sa.sa_handler = Stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A test that crashes or is timed out must not leave its relay behind.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;

  const pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(rate), 2};
  const std::size_t block = static_cast<std::size_t>(rate) / 100;  // 10 ms
  const auto bytes = [&](double seconds) {
    return static_cast<std::uint32_t>(seconds * rate) * 8u;
  };
  // Small fragments in; a queue out deep enough that a busy machine does not starve the sink.
  const pa_buffer_attr in{static_cast<std::uint32_t>(-1), 0, 0, 0, bytes(0.01)};
  const pa_buffer_attr out{static_cast<std::uint32_t>(-1), bytes(0.4), bytes(0.3),
                           static_cast<std::uint32_t>(-1), 0};
  pa_simple* rec = Connect(PA_STREAM_RECORD, argv[1], ss, in);
  pa_simple* play = rec != nullptr ? Connect(PA_STREAM_PLAYBACK, argv[2], ss, out) : nullptr;
  if (play == nullptr) {
    if (rec != nullptr) pa_simple_free(rec);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<float> x(2 * block);
  int error = 0;
  while (!stop.load()) {
    if (pa_simple_read(rec, x.data(), x.size() * sizeof(float), &error) < 0) break;
    for (std::size_t i = 0; i < block; ++i) {
      const std::complex<double> y = model({x[2 * i + 1], x[2 * i]});
      x[2 * i] = static_cast<float>(y.imag());
      x[2 * i + 1] = static_cast<float>(y.real());
    }
    if (pa_simple_write(play, x.data(), x.size() * sizeof(float), &error) < 0) break;
  }
  const int status = stop.load() ? 0 : 1;
  if (status != 0) std::fprintf(stderr, "rapp_relay: %s\n", pa_strerror(error));
  pa_simple_free(play);
  pa_simple_free(rec);
  return status;
}
