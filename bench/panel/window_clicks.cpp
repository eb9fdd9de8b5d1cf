// How quickly the window's buttons are handled while it plays through the sound server, and how
// quickly STOP silences the output. Prints the figures; run by scripts/window-clicks.sh against
// a private test server (never a test).
//   window_clicks [--pairs N]
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/AudioIO.h"
#include "panel/Form1.h"

namespace {

void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

// Milliseconds a click takes to be handled (the handler runs inside click()).
double Click(QPushButton* button) {
  QElapsedTimer t;
  t.start();
  button->click();
  return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  int pairs = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--pairs") == 0) pairs = std::atoi(argv[i + 1]);
  }

  // The monitor of the default sink, read as it arrives: the time the last sound came in.
  QElapsedTimer clock;
  clock.start();
  qint64 lastSoundMs = -1;
  QProcess parec;
  QObject::connect(&parec, &QProcess::readyReadStandardOutput, [&] {
    const QByteArray data = parec.readAllStandardOutput();
    for (qsizetype i = 0; i + 3 < data.size(); i += 4) {
      if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 0 || data[i + 3] != 0) {
        lastSoundMs = clock.elapsed();
        break;
      }
    }
  });
  parec.start("parec", {"-d", "@DEFAULT_MONITOR@", "--format=s16le", "--rate=48000",
                        "--channels=2", "--raw", "--latency-msec=5"});
  if (!parec.waitForStarted(5000)) {
    std::fprintf(stderr, "window_clicks: parec did not start\n");
    return 1;
  }

  TForm1 form(nullptr, 1.0);
  form.show();
  RunFor(1500);
  if (!form.AudioOut1->DeviceOpen()) {
    std::fprintf(stderr, "window_clicks: the window does not play: %s\n",
                 qPrintable(form.AudioOut1->LastError()));
    return 1;
  }

  // STOP after playing a while: when did the last sound come in?
  std::vector<double> silence;
  std::vector<double> clicks;
  for (int round = 0; round < 5; ++round) {
    clicks.push_back(Click(form.Button1));  // START while playing: pause and resume
    RunFor(1000);
    const qint64 stopAt = clock.elapsed();
    clicks.push_back(Click(form.Button2));
    RunFor(600);
    silence.push_back(static_cast<double>(std::max<qint64>(0, lastSoundMs - stopAt)));
    clicks.push_back(Click(form.Button1));
    RunFor(1500);
  }

  // Fast START/STOP pairs, with the event loop running between the clicks as a user's would.
  std::vector<double> pairClicks;
  for (int i = 0; i < pairs; ++i) {
    pairClicks.push_back(Click(form.Button1));
    QCoreApplication::processEvents();
    pairClicks.push_back(Click(form.Button2));
    QCoreApplication::processEvents();
  }
  pairClicks.push_back(Click(form.Button1));
  RunFor(1500);
  const bool playing = form.AudioOut1->DeviceOpen();
  parec.terminate();
  parec.waitForFinished(2000);

  auto summary = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s: longest %.2f ms, median %.2f ms over %zu\n", what, v.back(),
                v[v.size() / 2], v.size());
  };
  summary("click handling while playing (START, STOP, START)", clicks);
  summary("click handling in fast START/STOP pairs", pairClicks);
  summary("STOP to silence on the sink's monitor (includes the recorder's latency)", silence);
  std::printf("playing after the pairs: %s\n", playing ? "yes" : "NO");
  return playing ? 0 : 1;
}
