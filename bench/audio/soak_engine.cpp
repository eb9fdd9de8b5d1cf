// Plays the generator's stream through the audio engine alone, started as the window starts it
// (paused while the first buffers are filled, silently, then the tones set), for a given time,
// then stops. scripts/soak.sh records what the sound server made of it.
//   soak_engine --seconds S [--f1 HZ] [--a1 PERCENT] [--f2 HZ] [--a2 PERCENT] [--delay UNITS]
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/AudioIO.h"
#include "dsp/dspfil.h"
#include "dsp/synth.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  double seconds = 60;
  int f1 = 1000, a1 = 100, f2 = 0, a2 = 0, delay = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--f1") == 0)
      f1 = value;
    else if (std::strcmp(argv[i], "--a1") == 0)
      a1 = value;
    else if (std::strcmp(argv[i], "--f2") == 0)
      f2 = value;
    else if (std::strcmp(argv[i], "--a2") == 0)
      a2 = value;
    else if (std::strcmp(argv[i], "--delay") == 0)
      delay = value;
    else {
      std::fprintf(stderr, "soak_engine: unknown option %s\n", argv[i]);
      return 2;
    }
  }

  TAudioOut out(nullptr);
  TAudioOut* self = &out;
  out.setBufferSize(22000);
  out.setFrameRate(48000);
  out.setStereo(true);
  out.setPaused(true);
  out.setOnFillBuffer([](std::uint8_t* b, std::int32_t& s) { return FillTwoToneBuffer(b, s); });
  if (!out.Start(&self)) {
    std::fprintf(stderr, "soak_engine: cannot start playback: %s\n", qPrintable(out.LastError()));
    return 1;
  }
  out.setPaused(false);
  toneState.freq1 = f1;
  toneState.ampl1 = a1;
  toneState.freq2 = f2;
  toneState.ampl2 = a2;
  DesignFilterPair(delay, 48000, coef1, coef2);

  QTimer::singleShot(static_cast<int>(seconds * 1000), Qt::PreciseTimer, &app,
                     &QCoreApplication::quit);
  app.exec();
  const bool open = out.DeviceOpen();
  out.StopNow();
  if (!open) {
    std::fprintf(stderr, "soak_engine: the device closed before the end: %s\n",
                 qPrintable(out.LastError()));
    return 1;
  }
  return 0;
}
