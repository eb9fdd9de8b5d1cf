// Saves a picture of the generator window, as it looks right after start-up, to the PNG file
// named on the command line; with --bench, a picture of the test bench playing its two-tone
// preset at 48000 frames/s, s24, with the spectrum (a marker and a delta marker on the two tones)
// and readouts of a second of the stream; with --linearity, a picture of the bench's Linearity…
// view showing the sweep of a soft limiter computed here from its formulas (Rapp, p = 1, Asat =
// 0.5, AM/PM 0.4 |x|^2 / (1 + (|x| / 0.7)^2) rad, a gain of 0.7 after it: the amplifier of
// scripts/linearity-figure.sh). Its playback goes into the scripted backend of the tests, so
// nothing sounds.
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QPixmap>
#include <QPushButton>
#include <cmath>
#include <complex>
#include <cstdio>
#include <memory>
#include <string_view>

#include "audio/AudioIO.h"
#include "audio/scripted/scriptedsoundsystem.h"
#include "fileio/output.h"
#include "panel/Form1.h"
#include "panel/benchmonitor.h"
#include "panel/benchwindow.h"
#include "panel/linearityview.h"
#include "panel/spectrumview.h"

namespace {

// The stepped two-tone of the program's defaults through the soft limiter, as a live run through
// it would hand it over, measured.
iqtone::linearity::LiveResult SoftLimiterSweep() {
  iqtone::linearity::LiveResult run;
  std::string error;
  run.plan = *iqtone::measure::PlanLinearity(48000, 700, 1900, -40, 0, 1, 0.5, error);
  constexpr double kSaturation = 0.5, kAlpha = 0.4, kBeta = 0.7, kGain = 0.7;
  for (const std::complex<double>& x : iqtone::measure::RenderLinearityStimulus(run.plan)) {
    const double a = std::abs(x);
    const std::complex<double> y =
        a == 0 ? x
               : std::polar(kGain * a / std::sqrt(1 + (a / kSaturation) * (a / kSaturation)),
                            std::arg(x) + kAlpha * a * a / (1 + (a / kBeta) * (a / kBeta)));
    run.recorded.emplace_back(y);
  }
  run.source = "soft limiter (computed)";
  run.result =
      iqtone::measure::MeasureLinearity(run.plan, run.recorded.data(), run.recorded.size());
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const bool linearity = argc == 3 && std::string_view(argv[1]) == "--linearity";
  const bool bench = (argc == 3 && std::string_view(argv[1]) == "--bench") || linearity;
  if (argc != 2 && !bench) {
    std::fprintf(stderr, "usage: %s [--bench | --linearity] OUT.png\n", argv[0]);
    return 2;
  }
  const char* out = argv[argc - 1];
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // What the window plays into, played below by buffers as a card would.
  const iqtone::audio::ScriptedSoundSystem sound;

  TForm1 Form1;
  Form1.show();
  QApplication::processEvents();
  QWidget* shown = &Form1;
  if (bench) {
    Form1.OpenBench();
    Form1.Bench->resize(Form1.Bench->sizeHint());
    // 24 bits, so the picture shows the stream's own floor rather than 16-bit quantization.
    Form1.Bench->format->setCurrentIndex(1);
    Form1.Bench->ApplyPreset(TBenchWindow::Preset::kTwoTone);
    // The scripted device plays nothing by itself: hand buffers back until a second of the
    // stream has been queued, so the display has something to show.
    // The display starts its average afresh once the preset has settled, and takes one spectrum
    // per buffer played from then on.
    auto playBuffer = [&sound, &Form1] {
      const auto state = sound.outputState();
      if (state == nullptr) return false;
      const int frameBytes = state->config.format.bytesPerFrame();
      return sound.play(static_cast<std::size_t>(Form1.AudioOut1->BufferSize() / frameBytes)) > 0;
    };
    for (int i = 0; i < 8; ++i) playBuffer();
    Form1.BenchMonitor->Stop();
    Form1.BenchMonitor->SetAveraging(Form1.Bench->Averaging());
    // The waterfall's shortest history, filled with spectra of the stream.
    Form1.Bench->history->setCurrentIndex(0);
    for (int i = 0; i < 100; ++i) {
      playBuffer();
      Form1.BenchMonitor->UpdateSpectrum();
    }
    Form1.BenchMonitor->UpdateReadouts();
    QApplication::processEvents();
    // The markers as a user reads the two tones: the delta on the stronger, the marker on the
    // other.
    TSpectrumView* spectrum = Form1.Bench->Spectrum();
    spectrum->MarkerToPeak();
    if (spectrum->Marker()) {
      spectrum->PlaceMarker(spectrum->Marker()->freqHz, true);
      spectrum->MarkerToNextPeak();
    }
    QApplication::processEvents();
    shown = Form1.Bench;
  }
  if (linearity) {
    Form1.Bench->linearity->click();
    auto* view = Form1.Bench->findChild<TLinearityView*>();
    view->resize(view->sizeHint());
    view->ShowResult(SoftLimiterSweep());
    QApplication::processEvents();
    shown = view;
  }
  const QPixmap shot = shown->grab();
  // Made whole in memory, then written as every program writes a file: a picture that appears
  // only when complete, over one of the same mode.
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!shot.save(&buffer, "PNG")) {
    std::fprintf(stderr,
                 "iqtone-screenshot: cannot make a PNG picture of the window: the image "
                 "library refused it; check that Qt's PNG support is installed\n");
    return 1;
  }
  if (const std::string e = iqtone::fileio::WriteAll({{out, png.toStdString()}}); !e.empty()) {
    std::fprintf(stderr, "iqtone-screenshot: %s\n", e.c_str());
    return 1;
  }
  // Qt covers part of the screen's resolution with a device pixel ratio and leaves the rest in the
  // logical resolution the window scales its layout by; together they give the picture's size.
  // Beside a picture written to standard output, the line goes to standard error.
  std::fprintf(std::string_view(out) == "-" ? stderr : stdout,
               "%s: %dx%d pixels (layout factor %.2f, device pixel ratio %.2f)\n", out,
               shot.width(), shot.height(), Form1.Scale(), shot.devicePixelRatio());
  return 0;
}
