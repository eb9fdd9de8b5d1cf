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
// in the supervisor's words.
void SayPlaybackChanges(PlaybackSupervisor& supervisor) {
  QObject::connect(&supervisor, &PlaybackSupervisor::said, &supervisor, [](const QString& line) {
    std::fprintf(stderr, "iqtone: sound output: %s\n", line.toUtf8().constData());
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
    // device not found, the server or device lost, the server resampling), the sound back once
    // it plays again, and the end of a resampling. This is the one place the headless program
    // says it.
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
