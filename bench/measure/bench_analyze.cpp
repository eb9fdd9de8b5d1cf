// What one analysis of a block costs when an analyzer is kept and fed block after block, as a
// live display does at 20 updates per second: two tones in s24 at 48 and 192 kHz, blocks of
// 50 ms, 100 ms and 500 ms. The time per call is the figure; at 20 updates per second the share
// of one core is 20 times it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "measure/analyzer.h"

namespace {

std::vector<std::uint8_t> TwoToneS24(std::int32_t rate, std::size_t frames) {
  std::vector<std::uint8_t> out(frames * 6);
  std::mt19937 random(1);
  std::uniform_real_distribution<double> noise(-1e-6, 1e-6);
  auto put = [&](std::size_t at, double x) {
    const auto v = static_cast<std::int32_t>(std::lround(x * 8388607.0));
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
    out[at + 2] = static_cast<std::uint8_t>(v >> 16);
  };
  const double a = std::pow(10.0, -7.0 / 20);
  for (std::size_t n = 0; n < frames; ++n) {
    const double t = static_cast<double>(n) / rate;
    const double p1 = 2 * std::numbers::pi * 700 * t;
    const double p2 = 2 * std::numbers::pi * 1900 * t;
    put(6 * n, a * (std::sin(p1) + std::sin(p2)) + noise(random));
    put(6 * n + 3, a * (std::cos(p1 + 0.01) + std::cos(p2 + 0.01)) + noise(random));
  }
  return out;
}

void BM_AnalyzeBlock(benchmark::State& state) {
  const auto rate = static_cast<std::int32_t>(state.range(0));
  const auto frames = static_cast<std::size_t>(rate * state.range(1) / 1000);
  const auto bytes = TwoToneS24(rate, frames);
  iqtone::measure::Analyzer analyzer({.rate = rate});
  for (auto _ : state) {
    auto report =
        analyzer.Analyze(bytes.data(), frames, iqtone::measure::SampleFormat::kS24, false);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}

BENCHMARK(BM_AnalyzeBlock)
    ->ArgNames({"rate", "ms"})
    ->ArgsProduct({{48000, 192000}, {50, 100, 500}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
