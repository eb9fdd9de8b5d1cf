// What the live corrector adds to the way, measured from the outside: a JACK client plays a
// short burst every 300 ms into the corrector's virtual device and records what the corrector
// plays, both in the same process cycle, so the distance between a burst sent and the burst back
// is exact in frames. Prints each measurement and the median.
//   live_latency COUNT PLAY-LEFT PLAY-RIGHT [RECORD-LEFT RECORD-RIGHT]
// plays into the two ports PLAY-* (JACK port names; "self": its own inputs, the way's own part,
// one period: JACK runs a client that records what it plays a cycle later) and records the two
// ports RECORD-*, or without them whatever connects itself to its inputs. On PipeWire's JACK
// service the sound server's sinks are there too ("SINK:playback_FL", "SINK:monitor_FL"), so the
// same measures a corrector between two null sinks.
// The corrector is started once this one says "ready" (its ports are up); it waits for the ports
// to play into to appear.
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct State {
  jack_port_t* out[2] = {};
  jack_port_t* in[2] = {};
  std::vector<float> burst;  // interleaved
  std::size_t every = 0;
  std::vector<float> recorded;  // interleaved
  std::atomic<std::size_t> frames{0};
};

int Process(jack_nframes_t n, void* arg) {
  auto* s = static_cast<State*>(arg);
  float* out[2];
  const float* in[2];
  for (int c = 0; c < 2; ++c) {
    out[c] = static_cast<float*>(jack_port_get_buffer(s->out[c], n));
    in[c] = static_cast<const float*>(jack_port_get_buffer(s->in[c], n));
  }
  std::size_t at = s->frames.load();
  const std::size_t burst = s->burst.size() / 2;
  for (jack_nframes_t i = 0; i < n; ++i, ++at) {
    const std::size_t k = at % s->every;
    for (int c = 0; c < 2; ++c) out[c][i] = k < burst ? s->burst[2 * k + c] : 0.0f;
    if (2 * at + 1 < s->recorded.size()) {
      s->recorded[2 * at] = in[0][i];
      s->recorded[2 * at + 1] = in[1][i];
    }
  }
  s->frames.store(at);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: %s COUNT PLAY-LEFT PLAY-RIGHT [RECORD-LEFT RECORD-RIGHT]\n",
                 argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  jack_status_t status{};
  jack_client_t* client = jack_client_open("live_latency", JackNoStartServer, &status);
  if (client == nullptr) {
    std::fprintf(stderr, "live_latency: no JACK server\n");
    return 1;
  }
  const double rate = jack_get_sample_rate(client);
  State s;
  s.every = static_cast<std::size_t>(0.3 * rate);
  // 4 ms of a 3 kHz tone above 0 Hz under a Hann window: one clear peak of the envelope.
  const auto length = static_cast<std::size_t>(0.004 * rate);
  for (std::size_t i = 0; i < length; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / (length - 1));
    const double p = 2 * M_PI * 3000 * i / rate;
    s.burst.push_back(static_cast<float>(0.5 * w * std::sin(p)));
    s.burst.push_back(static_cast<float>(0.5 * w * std::cos(p)));
  }
  const std::size_t total = s.every * static_cast<std::size_t>(count + 2);
  s.recorded.assign(2 * total, 0.0f);
  for (int c = 0; c < 2; ++c) {
    const std::string n = std::to_string(c + 1);
    s.out[c] = jack_port_register(client, ("out_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                  JackPortIsOutput, 0);
    s.in[c] = jack_port_register(client, ("in_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                 JackPortIsInput, 0);
  }
  jack_set_process_callback(client, &Process, &s);
  if (jack_activate(client) != 0) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  // The corrector starts now, and makes the ports to play into.
  const std::string me = jack_get_client_name(client);
  for (int c = 0, tries = 0; c < 2;) {
    const std::string n = std::to_string(c + 1);
    const std::string to = std::string(argv[2]) == "self" ? me + ":in_" + n : argv[2 + c];
    if (jack_connect(client, (me + ":out_" + n).c_str(), to.c_str()) == 0) {
      ++c;
    } else if (++tries > 500) {
      std::fprintf(stderr, "live_latency: cannot connect to %s\n", to.c_str());
      return 1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  for (int c = 0; argc == 6 && c < 2; ++c) {
    const std::string n = std::to_string(c + 1);
    if (jack_connect(client, argv[4 + c], (me + ":in_" + n).c_str()) != 0) {
      std::fprintf(stderr, "live_latency: cannot connect %s\n", argv[4 + c]);
      return 1;
    }
  }
  s.frames.store(0);  // the bursts are counted from the connection on
  while (s.frames.load() < total) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  jack_client_close(client);
  // Each burst's envelope peak back (the corrector took its own time to settle before the
  // first): the frame of the largest |z| within its period, against the burst's own peak.
  std::vector<double> late;
  for (int b = 2; b < count + 2; ++b) {
    const std::size_t from = b * s.every;
    std::size_t best = from;
    double peak = 0;
    for (std::size_t i = from; i < from + s.every && 2 * i + 1 < s.recorded.size(); ++i) {
      const double m = std::hypot(s.recorded[2 * i], s.recorded[2 * i + 1]);
      if (m > peak) {
        peak = m;
        best = i;
      }
    }
    if (peak < 0.05) continue;
    late.push_back(1000.0 * static_cast<double>(best - from - length / 2) / rate);
  }
  if (late.empty()) {
    std::fprintf(stderr, "live_latency: no burst came back\n");
    return 1;
  }
  for (const double l : late) std::printf("%.2f ms\n", l);
  std::sort(late.begin(), late.end());
  std::printf("median of %zu: %.2f ms\n", late.size(), late[late.size() / 2]);
  return 0;
}
