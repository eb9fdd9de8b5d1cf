// The program entry: create the generator window and run the event loop until it is closed.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "panel/Form1.h"
#include "panel/nativewindowwatch.h"

namespace {

// Written from the signal handler, read on the GUI thread: the only safe way out of a handler.
int quitSocket[2] = {-1, -1};

extern "C" void OnQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto ignored = ::write(quitSocket[0], &byte, 1);
}

bool HasDisplay() {
  // An explicit platform (offscreen, vnc, ...) needs no desktop session.
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!HasDisplay()) {
    std::fputs(
        "iqtone: there is no display to open the window on; start it from a desktop session "
        "(DISPLAY or WAYLAND_DISPLAY must be set)\n",
        stderr);
    return 1;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("iqtone"));
  QApplication::setDesktopFileName(QStringLiteral("iqtone"));
  // The drawing itself where the toolkit can render SVG, its 64-pixel rendering everywhere else.
  QIcon icon;
  icon.addFile(QStringLiteral(":/iqtone/iqtone.svg"));
  icon.addFile(QStringLiteral(":/iqtone/iqtone-64.png"));
  QApplication::setWindowIcon(icon);

  TForm1 Form1;
  // A window destroyed from outside ends the program as its close box does.
  QObject::connect(new TNativeWindowWatch(&Form1), &TNativeWindowWatch::destroyedFromOutside,
                   &Form1, &QWidget::close);

  // SIGTERM and SIGINT close the window like its close box does, so the event loop ends and the
  // window takes the playback down with it before the program exits.
  QSocketNotifier* quitNotifier = nullptr;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitSocket) == 0) {
    quitNotifier = new QSocketNotifier(quitSocket[1], QSocketNotifier::Read, &Form1);
    QObject::connect(quitNotifier, &QSocketNotifier::activated, &Form1, [&Form1] {
      char byte;
      [[maybe_unused]] const auto ignored = ::read(quitSocket[1], &byte, 1);
      Form1.close();
    });
    struct sigaction action = {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  }

  Form1.show();
  // --bench: start with the test bench open.
  if (QCoreApplication::arguments().contains(QStringLiteral("--bench"))) Form1.OpenBench();
  return app.exec();
}
