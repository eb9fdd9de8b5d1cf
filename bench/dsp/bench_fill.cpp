// Cost of filling one playback slot: 5500 frames, both tones on and the right channel delayed,
// so every frame pays for four sines/cosines and two full 101-tap filters. The per-frame form
// (libm sin/cos, FirStep per channel and frame) runs in the same program as the yardstick; the
// closing line prints how many times faster the block form is in this run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "dsp/dspfil.h"
#include "dsp/fill_kernel.h"
#include "dsp/precise.h"
#include "dsp/synth.h"

namespace {

using FillFn = bool (*)(std::uint8_t*, std::int32_t&);

void RunFill(benchmark::State& state, FillFn fill) {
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
    benchmark::DoNotOptimize(fill(slot.data(), size));
    benchmark::ClobberMemory();
  }
  const std::int64_t frames = slotBytes / 4;
  state.SetItemsProcessed(state.iterations() * frames);  // items/s = frames per second
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(state.iterations() * frames) / 48000.0, benchmark::Counter::kIsRate);
}

// The routine the generator and the renderer call, with the kernel this processor gets.
void BM_FillTwoToneBuffer(benchmark::State& state) {
  state.SetLabel(dspfill::KernelName(dspfill::ActiveKernel()));
  RunFill(state, FillTwoToneBuffer);
}
BENCHMARK(BM_FillTwoToneBuffer)->Arg(22000)->Unit(benchmark::kMicrosecond);

// The yardstick.
void BM_FillStraightforward(benchmark::State& state) { RunFill(state, FillTwoToneBufferReference); }
BENCHMARK(BM_FillStraightforward)->Arg(22000)->Unit(benchmark::kMicrosecond);

// Switches to kernel k and labels the run with it; a kernel this processor lacks is reported as
// an error of the run, which then does nothing.
bool UseKernel(benchmark::State& state, dspfill::Kernel k) {
  if (!dspfill::SelectKernel(k)) {
    state.SkipWithError("not supported on this processor");
    for (auto _ : state) {
    }
    return false;
  }
  state.SetLabel(dspfill::KernelName(k));
  return true;
}

// Each kernel this processor runs, for what a machine without the wider units would see.
void BM_FillKernel(benchmark::State& state) {
  const dspfill::Kernel before = dspfill::ActiveKernel();
  if (!UseKernel(state, static_cast<dspfill::Kernel>(state.range(1)))) return;
  RunFill(state, FillTwoToneBuffer);
  dspfill::SelectKernel(before);
}
BENCHMARK(BM_FillKernel)
    ->Args({22000, static_cast<int>(dspfill::Kernel::kPortable)})
    ->Args({22000, static_cast<int>(dspfill::Kernel::kAvx2)})
    ->Args({22000, static_cast<int>(dspfill::Kernel::kAvx512)})
    ->Unit(benchmark::kMicrosecond);

// The precise fill as the renderer asks for it at its most demanding common setting: s24 with
// dither, two tones, the right channel delayed and trimmed; the same slot of 5500 frames.
void BM_PreciseFill(benchmark::State& state) {
  const dspfill::Kernel before = dspfill::ActiveKernel();
  if (!UseKernel(state, static_cast<dspfill::Kernel>(state.range(0)))) return;
  iqtone::dsp::PreciseSettings s;
  s.rate = 48000;
  s.format = iqtone::dsp::SampleFormat::kS24;
  s.tone1.freqHz = 1000.0;
  s.tone1.levelDbfs = -7.0;
  s.tone2.freqHz = -7333.25;
  s.tone2.levelDbfs = -13.0;
  s.delayUs = 13.7;
  s.gainDb = 0.3;
  s.phaseDeg = 1.5;
  s.dither = true;
  iqtone::dsp::PreciseSynth synth(s);
  constexpr std::size_t kFrames = 5500;
  std::vector<std::uint8_t> slot(kFrames * static_cast<std::size_t>(synth.BytesPerFrame()));
  for (auto _ : state) {
    synth.Fill(slot.data(), kFrames);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFrames));
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kFrames) / 48000.0, benchmark::Counter::kIsRate);
  dspfill::SelectKernel(before);
}
BENCHMARK(BM_PreciseFill)
    ->Arg(static_cast<int>(dspfill::Kernel::kPortable))
    ->Arg(static_cast<int>(dspfill::Kernel::kAvx2))
    ->Arg(static_cast<int>(dspfill::Kernel::kAvx512))
    ->Unit(benchmark::kMicrosecond);

// Console output as usual, plus the frame rates kept for the closing comparison.
class RateKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("items_per_second");
      // With --benchmark_repetitions the means stand for the runs.
      const bool usable = run.run_type == Run::RT_Iteration || run.aggregate_name == "mean";
      if (usable && !run.error_occurred && it != run.counters.end()) {
        rates[run.run_name.function_name] = it->second.value;
        if (run.report_label.size() > 0) {
          rates[run.run_name.function_name.substr(0, run.run_name.function_name.find('/')) + ":" +
                run.report_label] = it->second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto fast = reporter.rates.find("BM_FillTwoToneBuffer");
  const auto slow = reporter.rates.find("BM_FillStraightforward");
  if (fast != reporter.rates.end() && slow != reporter.rates.end() && slow->second > 0.0) {
    std::printf(
        "block form %.2f M frames/s (%.0f x real time), per-frame form %.2f M frames/s: "
        "%.1f times faster\n",
        fast->second / 1e6, fast->second / 48000.0, slow->second / 1e6,
        fast->second / slow->second);
  }
  // The precise fill against the classic block form, kernel by kernel.
  for (dspfill::Kernel k :
       {dspfill::Kernel::kPortable, dspfill::Kernel::kAvx2, dspfill::Kernel::kAvx512}) {
    const std::string name = dspfill::KernelName(k);
    const auto precise = reporter.rates.find("BM_PreciseFill:" + name);
    const auto classic = reporter.rates.find("BM_FillKernel:" + name);
    if (precise == reporter.rates.end() || classic == reporter.rates.end()) continue;
    std::printf(
        "%-8s precise s24+dither %.1f M frames/s, classic block form %.1f M frames/s: %.2f x\n",
        name.c_str(), precise->second / 1e6, classic->second / 1e6,
        precise->second / classic->second);
  }
  return 0;
}
