// Plays through TAudioOut on the system's sound server and prints the CPU time the whole process
// used over a steady-state stretch, as a percentage of one core.
//   engine_cpu [--fill pattern|synth] [--seconds N] [--warmup N]
// "pattern" copies a precomputed buffer (the cost of the engine and the device layer alone);
// "synth" runs the real two-tone synthesizer (what the generator costs in use).
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/AudioIO.h"
#include "audio/waveoutadapter.h"
#include "dsp/dspfil.h"
#include "dsp/synth.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string fill = "pattern";
  double seconds = 10.0;
  double warmup = 2.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--fill") == 0) fill = argv[i + 1];
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--warmup") == 0) warmup = std::atof(argv[i + 1]);
  }
  if (fill != "pattern" && fill != "synth") {
    std::fprintf(stderr, "usage: engine_cpu [--fill pattern|synth] [--seconds N] [--warmup N]\n");
    return 2;
  }

  // The generator's settings: 5500 stereo 16-bit frames per buffer at 48000 Hz.
  TAudioOut* out = new TAudioOut(nullptr);
  auto made = std::make_unique<WaveOutAdapter>();
  const WaveOutAdapter* device = made.get();
  out->setDevice(std::move(made));
  out->setBufferSize(22000);
  out->setFrameRate(48000);
  out->setStereo(true);
  out->setPaused(true);

  std::vector<std::uint8_t> pattern(22000);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7);
  long fills = 0;
  if (fill == "synth") {
    toneState.freq1 = 1000;
    toneState.ampl1 = 100;
    toneState.freq2 = -3000;
    toneState.ampl2 = 50;
    DesignFilterPair(37, 48000, coef1, coef2);
    out->setOnFillBuffer([&fills](std::uint8_t* b, std::int32_t& s) {
      ++fills;
      return FillTwoToneBuffer(b, s);
    });
  } else {
    out->setOnFillBuffer([&](std::uint8_t* b, std::int32_t& s) {
      ++fills;
      std::memcpy(b, pattern.data(), static_cast<std::size_t>(std::min<std::int32_t>(s, 22000)));
      return true;
    });
  }
  if (!out->Start(&out)) {
    std::fprintf(stderr, "engine_cpu: cannot start playback: %s\n", qPrintable(out->LastError()));
    return 1;
  }
  out->setPaused(false);

  RunFor(static_cast<int>(warmup * 1000));
  const long fillsBefore = fills;
  const double cpu0 = CpuSeconds();
  QElapsedTimer wall;
  wall.start();
  RunFor(static_cast<int>(seconds * 1000));
  const double cpu = CpuSeconds() - cpu0;
  const double elapsed = static_cast<double>(wall.nsecsElapsed()) / 1e9;
  const long filled = fills - fillsBefore;

  unsigned long long underruns = 0;
  QString api;
  {
    const iqtone::audio::StreamInfo info = device->info();
    underruns = info.onFallback ? 0 : info.underruns;
    api = info.onFallback ? QStringLiteral("alsa") : QStringLiteral("pulse (native)");
  }
  out->StopNow();
  delete out;

  const char* label = fill == "synth" ? "with the real two-tone synthesizer"
                                      : "engine and device layer (pattern copy fill)";
  std::printf(
      "%s: %.3f %% of one core (%.3f s CPU over %.2f s of playback, %ld buffers, "
      "%llu underruns, api %s)\n",
      label, 100.0 * cpu / elapsed, cpu, elapsed, filled, underruns, qPrintable(api));
  // Sanity of the run itself: the buffers must have kept coming at the stream's pace.
  const double expected = elapsed * 48000.0 / 5500.0;
  if (filled < expected * 0.5) {
    std::fprintf(stderr, "engine_cpu: only %ld buffers in %.2f s (expected about %.0f)\n", filled,
                 elapsed, expected);
    return 1;
  }
  return 0;
}
