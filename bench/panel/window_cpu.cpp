// What the whole program costs while it plays: the generator window as the program makes it,
// playing into the sound server named by PULSE_SERVER, and with --bench the test bench open,
// playing a two-tone (700 + 1900 Hz, -7 dBFS each) at the rate and format given, with its
// spectrum at the given updates per second and its readouts. Prints the process's CPU time (all
// threads, user + system) over the measured stretch as a percentage of one core. With --input
// the bench records that input and shows it (or waits for it, when it is not there).
//   window_cpu [--bench] [--rate R] [--format s16|s24|s32|f32] [--updates N]
//              [--input NAME] [--span HZ] [--seconds S] [--warmup S]
// With --span the bench's spectrum is zoomed to that span around 700 Hz (a zoom FFT).
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/AudioIO.h"
#include "audio/inputsession.h"
#include "dsp/sampleformat.h"
#include "panel/Form1.h"
#include "panel/benchmonitor.h"
#include "panel/benchwindow.h"
#include "panel/spectrumview.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void RunFor(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
  bool bench = false;
  int rate = 192000;
  std::string format = "s24";
  std::string input;
  int updates = 20;
  double span = 0;
  double seconds = 10, warmup = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--bench") {
      bench = true;
    } else if (a == "--rate" && more) {
      rate = std::atoi(argv[++i]);
    } else if (a == "--format" && more) {
      format = argv[++i];
    } else if (a == "--updates" && more) {
      updates = std::atoi(argv[++i]);
    } else if (a == "--input" && more) {
      input = argv[++i];
    } else if (a == "--span" && more) {
      span = std::atof(argv[++i]);
    } else if (a == "--seconds" && more) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--warmup" && more) {
      warmup = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--bench] [--rate R] [--format F] [--updates N] "
                   "[--input NAME] [--span HZ] [--seconds S] [--warmup S]\n",
                   argv[0]);
      return 2;
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  TForm1 form;
  form.show();
  if (bench) {
    form.SetInputDevice(QString::fromStdString(input));
    form.OpenBench();
    iqtone::dsp::PreciseSettings s = form.Bench->Settings();
    s.rate = rate;
    s.format = iqtone::dsp::ParseSampleFormat(format).value_or(s.format);
    s.tone1 = {true, 700, -7};
    s.tone2 = {true, 1900, -7};
    form.Bench->SetSettings(s);
    form.BenchMonitor->SetUpdatesPerSecond(updates);
  }
  if (bench && span > 0) {
    // Once the spectrum is of the new rate: a span is of one rate's band.
    RunFor(0.5);
    form.Bench->Spectrum()->SetSpan(700, span);
  }
  RunFor(warmup);
  if (!form.AudioOut1->DeviceOpen()) {
    std::fprintf(stderr, "window_cpu: the device is not playing: %s\n",
                 qPrintable(form.AudioOut1->LastError()));
    return 1;
  }
  const double cpu0 = CpuSeconds();
  QElapsedTimer wall;
  wall.start();
  RunFor(seconds);
  const double cpu = CpuSeconds() - cpu0;
  if (bench && span > 0 && !form.BenchMonitor->Zoomed()) {
    std::fprintf(stderr, "window_cpu: the spectrum is not zoomed\n");
    return 1;
  }
  const double elapsed = wall.nsecsElapsed() * 1e-9;
  if (bench && !input.empty()) {
    std::printf("bench open, input %s (%s): %.2f %% of one core (%.2f s CPU in %.1f s)\n",
                input.c_str(),
                form.Input != nullptr && form.Input->Recording() ? "recording" : "waiting",
                100 * cpu / elapsed, cpu, elapsed);
  } else if (bench && span > 0) {
    std::printf(
        "bench open, %d Hz %s two-tone, spectrum %d/s zoomed to %.0f Hz: %.2f %% of one core "
        "(%.2f s CPU in %.1f s)\n",
        rate, format.c_str(), updates, span, 100 * cpu / elapsed, cpu, elapsed);
  } else if (bench) {
    std::printf(
        "bench open, %d Hz %s two-tone, spectrum %d/s: %.2f %% of one core (%.2f s CPU "
        "in %.1f s)\n",
        rate, format.c_str(), updates, 100 * cpu / elapsed, cpu, elapsed);
  } else {
    std::printf(
        "classic window, 48000 Hz s16:                  %.2f %% of one core (%.2f s CPU "
        "in %.1f s)\n",
        100 * cpu / elapsed, cpu, elapsed);
  }
  return 0;
}
