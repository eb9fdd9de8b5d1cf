// Saves a picture of the generator window, as it looks right after start-up, to the PNG file
// named on the command line; with --bench, a picture of the test bench playing its two-tone
// preset, with the spectrum and readouts of a second of the stream. Its playback goes into the
// scripted test device, so nothing sounds.
#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <cstdio>
#include <memory>
#include <string_view>

#include "audio/AudioIO.h"
#include "audio/scriptedwaveout.h"
#include "panel/Form1.h"
#include "panel/benchmonitor.h"
#include "panel/benchwindow.h"

int main(int argc, char** argv) {
  const bool bench = argc == 3 && std::string_view(argv[1]) == "--bench";
  if (argc != 2 && !bench) {
    std::fprintf(stderr, "usage: %s [--bench] OUT.png\n", argv[0]);
    return 2;
  }
  const char* out = argv[argc - 1];
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  SetWaveOutFactory([] { return std::make_unique<ScriptedWaveOut>(); });

  TForm1 Form1;
  Form1.show();
  QApplication::processEvents();
  QWidget* shown = &Form1;
  if (bench) {
    Form1.OpenBench();
    Form1.Bench->resize(Form1.Bench->sizeHint());
    Form1.Bench->ApplyPreset(TBenchWindow::Preset::kTwoTone);
    // The scripted device plays nothing by itself: hand buffers back until a second of the
    // stream has been queued, so the display has something to show.
    QElapsedTimer played;
    played.start();
    std::uint64_t frames = 0;
    while (frames < 48000 && played.elapsed() < 10000) {
      auto* device = dynamic_cast<ScriptedWaveOut*>(Form1.AudioOut1->device());
      if (device != nullptr && device->completeNext()) frames += 5500;
      QApplication::processEvents();
    }
    for (int i = 0; i < 8; ++i) Form1.BenchMonitor->UpdateSpectrum();
    Form1.BenchMonitor->UpdateReadouts();
    QApplication::processEvents();
    shown = Form1.Bench;
  }
  const QPixmap shot = shown->grab();
  if (!shot.save(QString::fromLocal8Bit(out), "PNG")) {
    std::fprintf(stderr, "could not write %s\n", out);
    return 1;
  }
  // Qt covers part of the screen's resolution with a device pixel ratio and leaves the rest in the
  // logical resolution the window scales its layout by; together they give the picture's size.
  std::printf("%s: %dx%d pixels (layout factor %.2f, device pixel ratio %.2f)\n", out, shot.width(),
              shot.height(), Form1.Scale(), shot.devicePixelRatio());
  return 0;
}
