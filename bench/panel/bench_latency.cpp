// How soon a test bench setting is heard: the window as the program makes it, the bench open on a
// single 1 kHz tone at 48000 frames/s, s16, playing into the server named by PULSE_SERVER, while
// the null sink's monitor is recorded. The tone's level is switched between -20 and -6 dBFS
// every 0.4 s; for each switch, the time from the call that hands the setting over to the
// arrival of the first frame of the monitor whose I/Q magnitude left the old level (a single
// complex tone has the same magnitude in every frame). The figure includes the recording's own
// delay, so it overstates the playback's a little. Prints each switch and the median.
//   bench_latency [--changes N]
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio/pulse/pulseinputstream.h"
#include "panel/Form1.h"
#include "panel/benchwindow.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;

// The monitor's frames as they arrive: each one's I/Q magnitude and its arrival time.
class Monitor : public iqtone::audio::StreamCallback {
 public:
  Monitor() { magnitude_.reserve(static_cast<std::size_t>(kRate) * 60); }
  void push(const std::uint8_t* in, std::size_t frames, std::uint64_t lost) noexcept override {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(m_);
    for (std::uint64_t i = 0; i < lost; ++i) magnitude_.push_back(-1.0);
    for (std::size_t i = 0; i < frames; ++i) {
      std::int16_t lr[2];
      std::memcpy(lr, in + 4 * i, 4);
      if (magnitude_.size() < magnitude_.capacity()) {
        magnitude_.push_back(std::hypot(static_cast<double>(lr[0]), static_cast<double>(lr[1])));
      }
    }
    arrivals_.push_back({magnitude_.size(), now});
  }
  std::size_t Frames() {
    std::lock_guard<std::mutex> lock(m_);
    return magnitude_.size();
  }
  // The first frame at or after `from` whose magnitude is not within 2 % of `level`, and when
  // it arrived; -1 when none came.
  double ChangeAfter(std::size_t from, double level, Clock::time_point since) {
    std::lock_guard<std::mutex> lock(m_);
    for (std::size_t k = from; k < magnitude_.size(); ++k) {
      if (std::abs(magnitude_[k] - level) <= 0.02 * level) continue;
      for (const auto& [end, at] : arrivals_) {
        if (end <= k) continue;
        // A fragment's frames arrived together: the frame itself was in the monitor that much
        // before the fragment's last one.
        const auto frameAt =
            at - std::chrono::microseconds(static_cast<long>((end - 1 - k) * 1e6 / kRate));
        return std::chrono::duration<double, std::milli>(frameAt - since).count();
      }
    }
    return -1;
  }

 private:
  std::mutex m_;
  std::vector<double> magnitude_;
  std::vector<std::pair<std::size_t, Clock::time_point>> arrivals_;
};

void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

double Peak(double dbfs) { return 32767.0 * std::pow(10.0, dbfs / 20.0); }

}  // namespace

int main(int argc, char** argv) {
  int changes = 20;
  if (argc == 3 && std::strcmp(argv[1], "--changes") == 0) changes = std::atoi(argv[2]);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  TForm1 form;
  form.show();
  form.OpenBench();
  iqtone::dsp::PreciseSettings s = form.Bench->Settings();
  s.rate = kRate;
  s.format = iqtone::dsp::SampleFormat::kS16;
  s.tone1 = {true, 1000.0, -20.0};
  s.tone2.on = false;
  form.Bench->SetSettings(s);

  Monitor monitor;
  PulseInputStream rec;
  iqtone::audio::StreamConfig config;
  config.direction = iqtone::audio::Direction::kInput;
  config.device = "iqtest.monitor";  // the test servers' null sink
  config.format = {kRate, 2, iqtone::audio::Encoding::kS16};
  config.periodMs = 5;
  if (!rec.open(config, &monitor, [](const iqtone::audio::StreamEvent&) {})) {
    std::fprintf(stderr, "bench_latency: cannot record the monitor: %s\n", rec.lastError().c_str());
    return 1;
  }
  rec.start();
  RunFor(1500);
  std::vector<double> ms;
  for (int i = 0; i < changes; ++i) {
    const double from = s.tone1.levelDbfs;
    s.tone1.levelDbfs = from == -20.0 ? -6.0 : -20.0;
    const std::size_t seen = monitor.Frames();
    const Clock::time_point t0 = Clock::now();
    form.Bench->SetSettings(s);
    RunFor(400);
    const double t = monitor.ChangeAfter(seen, Peak(from), t0);
    std::printf("change %2d, %5.1f to %5.1f dBFS: %6.1f ms\n", i + 1, from, s.tone1.levelDbfs, t);
    if (t >= 0) ms.push_back(t);
  }
  rec.close();
  if (ms.empty()) return 1;
  std::sort(ms.begin(), ms.end());
  const std::size_t n = ms.size();
  const double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  std::printf(
      "bench setting to the sink's monitor: median of %zu changes %.1f ms "
      "(lowest %.1f, highest %.1f)\n",
      n, median, ms.front(), ms.back());
  return 0;
}
