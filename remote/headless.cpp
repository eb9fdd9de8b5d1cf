// iqtone --headless --remote: the generator the window would play, driven only by remote
// control, for a rack machine or a CI job. SIGINT and SIGTERM are read from a signal descriptor
// on the event loop, so the stream is stopped and the port closed before the program ends.
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <memory>
#include <utility>

#include "audio/playbacksupervisor.h"
#include "engine/generatorcontrol.h"
#include "engine/generatorrig.h"
#include "remote/remotecontrol.h"

namespace {

// A descriptor that becomes readable on SIGINT or SIGTERM, which no longer end the program by
// themselves. Blocked before any other thread starts, so every thread leaves them to it.
int QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Each change of the supervisor's status as one line, "iqtone: sound output: no sound server",
// and "iqtone: sound output: playing again" once a status that said a fault is cleared.
void SayPlaybackChanges(PlaybackSupervisor& supervisor) {
  auto lost = std::make_shared<bool>(false);
  QObject::connect(&supervisor, &PlaybackSupervisor::statusChanged, &supervisor,
                   [lost](const QString& text) {
                     if (text.isEmpty()) {
                       if (std::exchange(*lost, false)) {
                         std::fputs("iqtone: sound output: playing again\n", stderr);
                       }
                       return;
                     }
                     *lost = true;
                     QString said = text;
                     // "No sound server" goes on in lower case, "JACK runs at ..." as it is.
                     if (said.size() < 2 || !said[1].isUpper()) said[0] = said[0].toLower();
                     std::fprintf(stderr, "iqtone: sound output: %s\n", said.toUtf8().constData());
                   });
}

}  // namespace

int RunHeadless(int argc, char** argv, const RemoteOptions& options, const QString& device) {
  const int quitFd = QuitSignals();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("iqtone"));
  int status = 0;
  {
    TAudioOut* audio = nullptr;
    const GeneratorRig rig = GeneratorRig::Wire(&audio, device, nullptr);
    // The bench's start state, to play once started.
    rig.generator->BenchTakes(BenchStartSettings());
    // Without a window the status line is standard error: what the window's would say (a
    // device not found, the server or device lost, the server resampling), and the sound back
    // once it plays again. This is the one place the headless program says it.
    SayPlaybackChanges(*rig.supervisor);
    const auto tearDown = qScopeGuard([&rig] { rig.TearDown(); });
    RemoteControl control(rig);
    // A port that cannot be opened ends the program before any sound is made.
    if (!control.Open(options)) return 1;
    rig.Start();
    QSocketNotifier quit(quitFd, QSocketNotifier::Read);
    QObject::connect(&quit, &QSocketNotifier::activated, &app, [&app, quitFd] {
      signalfd_siginfo info;
      while (::read(quitFd, &info, sizeof info) == sizeof info) {
      }
      app.quit();
    });
    status = app.exec();
  }
  ::close(quitFd);
  std::fputs("iqtone: stopped\n", stderr);
  return status;
}
