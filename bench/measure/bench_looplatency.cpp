// What one reading of the loop's latency costs the bench (twice a second, on its window's
// thread): a steady 700 + 1900 Hz two-tone, three seconds of each stream, the recording 0.3 s
// behind, at 48 and 192 kHz; with a marked level step still to try (about a thousand
// candidates a beat apart scored across it) and without.
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "measure/fftplan.h"
#include "measure/looplatency.h"

namespace {

// The two-tone at time t, tone 2 louder from 0.8 s on.
std::complex<float> TwoTone(double t) {
  const double a2 = t > 0.8 ? 0.4 : 0.2;
  const double w = 2 * std::numbers::pi;
  return std::complex<float>(0.4 * std::polar(1.0, w * 700 * t) +
                             a2 * std::polar(1.0, w * 1900 * t));
}

void BM_LoopLatency(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const bool mark = state.range(1) != 0;
  const auto n = static_cast<std::size_t>(3 * rate);
  std::vector<std::complex<float>> g(n), r(n);
  for (std::size_t i = 0; i < n; ++i) {
    g[i] = TwoTone(static_cast<double>(i) / rate);
    r[i] = TwoTone(static_cast<double>(i) / rate - 0.3);
  }
  iqtone::measure::LatencyInput in;
  in.g = g.data();
  in.ng = n;
  in.r = r.data();
  in.nr = n;
  in.rate = rate;
  if (mark) in.mark = static_cast<std::uint64_t>(0.8 * rate);
  std::unique_ptr<iqtone::measure::FftPlan> plan;
  for (auto _ : state) {
    const iqtone::measure::LatencyReading reading = iqtone::measure::MeasureLoopLatency(in, plan);
    benchmark::DoNotOptimize(reading);
  }
}
BENCHMARK(BM_LoopLatency)
    ->ArgNames({"rate", "mark"})
    ->Args({48000, 0})
    ->Args({48000, 1})
    ->Args({192000, 0})
    ->Args({192000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
