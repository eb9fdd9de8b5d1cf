// The loop of a real I/Q card, live through a sound server: records SOURCE (the monitor of the
// sink the calibration plays on), runs it through the loop built from filter formulas
// (tests/measure/loop_model.*: gain, quadrature error, half a frame of skew, each channel's own
// AC-coupling and anti-alias corners) with a little noise, and plays it into SINK, whose monitor
// the calibration records. With CLOCK-PPM it also resamples what it relays as a recording
// clock that runs that far off the playback's would (ClockDrift), though both sinks run on the
// server's one clock. "mono" wires both inputs to the left output; "cheap" relays a cheap 16-bit
// USB card instead (loop_model.h's CheapCard). Runs until SIGTERM or SIGINT; says "ready" on
// standard output once both streams are up.
//   loop_relay SOURCE SINK RATE [CLOCK-PPM [stereo|mono|cheap]]
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "loop_model.h"

namespace {

std::atomic<bool> stop{false};

void Stop(int) { stop.store(true); }

pa_simple* Connect(pa_stream_direction_t direction, const char* device, const pa_sample_spec& ss,
                   const pa_buffer_attr& attr) {
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "loop_relay", direction, device,
                               direction == PA_STREAM_RECORD ? "loop in" : "loop out", &ss, nullptr,
                               &attr, &error);
  if (s == nullptr)
    std::fprintf(stderr, "loop_relay: cannot open %s: %s\n", device, pa_strerror(error));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: %s SOURCE SINK RATE [CLOCK-PPM [stereo|mono|cheap]]\n", argv[0]);
    return 2;
  }
  const int rate = std::atoi(argv[3]);
  const double ppm = argc >= 5 ? std::atof(argv[4]) : 0.0;
  // Both inputs on one cable: the right input hears the left output.
  const bool mono = argc == 6 && std::strcmp(argv[5], "mono") == 0;
  // A cheap USB card (loop_model.h's CheapCard): its whole frames between the channels, its
  // noise and its 16 bits come on after the clock, as RunLoop has them.
  const bool cheap = argc == 6 && std::strcmp(argv[5], "cheap") == 0;
  const looptest::LoopModel model = cheap ? looptest::CheapCard(rate) : looptest::CardLike(rate);
  struct sigaction sa {};
  sa.sa_handler = Stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A test that crashes or is timed out must not leave its relay behind: a later test's loop
  // would then be relayed twice.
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

  looptest::LoopChannels loop(model);
  std::mt19937 gen(1);
  std::normal_distribution<double> normal(0.0, 1.0);
  const double sigma = std::sqrt(0.5) * std::pow(10.0, model.noiseDbfs / 20.0);
  // The right channel's last whole frames, newest last.
  std::vector<double> late(static_cast<std::size_t>(cheap ? model.rightLateFrames : 0), 0.0);
  const double top = std::ldexp(1.0, model.bits - 1) - 1;
  const auto card = [&](double v) {
    v += sigma * normal(gen);
    return model.bits > 0 ? std::clamp(std::nearbyint(v * top), -top, top) / top : v;
  };
  looptest::ClockDrift drift(ppm);
  std::vector<float> x(2 * block);
  std::vector<double> looped;
  looped.reserve(2 * block + 8);
  std::vector<float> y(2 * block + 8);
  int error = 0;
  while (!stop.load()) {
    if (pa_simple_read(rec, x.data(), x.size() * sizeof(float), &error) < 0) break;
    looped.clear();
    for (std::size_t i = 0; i < block; ++i) {
      double l = 0, r = 0;
      loop.Step(x[2 * i], x[2 * i + 1], l, r);
      if (mono) r = l;
      if (ppm != 0) {
        drift.Push(l, r, looped);
      } else {
        looped.push_back(l);
        looped.push_back(r);
      }
    }
    for (std::size_t i = 0; i < looped.size(); ++i) {
      double v = looped[i];
      if (i % 2 == 1 && !late.empty()) {
        late.push_back(v);
        v = late.front();
        late.erase(late.begin());
      }
      y[i] = static_cast<float>(card(v));
    }
    if (pa_simple_write(play, y.data(), looped.size() * sizeof(float), &error) < 0) break;
  }
  const int status = stop.load() ? 0 : 1;
  if (status != 0) std::fprintf(stderr, "loop_relay: %s\n", pa_strerror(error));
  pa_simple_free(play);
  pa_simple_free(rec);
  return status;
}
