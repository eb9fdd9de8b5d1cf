// Saves a picture of the generator window, as it looks right after start-up, to the PNG file
// named on the command line. Its playback goes into the scripted test device, so nothing sounds.
#include <QApplication>
#include <QPixmap>
#include <cstdio>
#include <memory>

#include "audio/AudioIO.h"
#include "audio/scriptedwaveout.h"
#include "panel/Form1.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  SetWaveOutFactory([] { return std::make_unique<ScriptedWaveOut>(); });

  TForm1 Form1;
  Form1.show();
  QApplication::processEvents();
  const QPixmap shot = Form1.grab();
  if (!shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "could not write %s\n", argv[1]);
    return 1;
  }
  // Qt covers part of the screen's resolution with a device pixel ratio and leaves the rest in the
  // logical resolution the window scales its layout by; together they give the picture's size.
  std::printf("%s: %dx%d pixels (layout factor %.2f, device pixel ratio %.2f)\n", argv[1],
              shot.width(), shot.height(), Form1.Scale(), shot.devicePixelRatio());
  return 0;
}
