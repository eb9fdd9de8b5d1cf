// Cost of filling one playback slot: 5500 frames, both tones on and the right channel delayed,
// so every frame pays for four sines/cosines and two full 101-tap filters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dsp/dspfil.h"
#include "dsp/synth.h"

namespace {

void BM_FillTwoToneBuffer(benchmark::State& state) {
  const auto slotBytes = static_cast<std::int32_t>(state.range(0));
  toneState = ToneState{};
  toneState.freq1 = 1000;
  toneState.ampl1 = 100;
  toneState.freq2 = -7333;
  toneState.ampl2 = 50;
  std::fill(std::begin(dline1), std::end(dline1), 0.0);
  std::fill(std::begin(dline2), std::end(dline2), 0.0);
  DesignFilterPair(137, 48000, coef1, coef2);
  std::vector<std::uint8_t> slot(static_cast<std::size_t>(slotBytes));
  for (auto _ : state) {
    std::int32_t size = slotBytes;
    benchmark::DoNotOptimize(FillTwoToneBuffer(slot.data(), size));
    benchmark::ClobberMemory();
  }
  const std::int64_t frames = slotBytes / 4;
  state.SetItemsProcessed(state.iterations() * frames);  // items/s = frames per second
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(state.iterations() * frames) / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FillTwoToneBuffer)->Arg(22000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
