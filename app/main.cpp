// The program entry: the command line (--list-devices, --device, --help, --version), then the
// generator window and its event loop until it is closed.
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/remembereddevice.h"
#include "audio/soundsystem.h"
#include "iqtone/version.h"
#include "panel/Form1.h"
#include "panel/nativewindowwatch.h"
#include "remote/remotecontrol.h"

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

// What is kept between runs: the output device picked in the window's menu and the input picked
// in the bench, by their names, in the per-user configuration folder
// (~/.config/iqtone/iqtone.conf).
std::unique_ptr<QSettings> OpenSettings() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
  return std::make_unique<QSettings>(folder + QStringLiteral("/iqtone.conf"), QSettings::IniFormat);
}

// One line of the list: the name to give --device, then the description, in columns.
void PrintDevice(const std::string& name, const std::string& description) {
  std::printf("%-32s %s\n", name.c_str(), description.c_str());
}

// The devices of a direction, the system's default first: those of the backend plain names go
// to, then those of the backends reached by name that are there; monitors marked.
void PrintDevices(const iqtone::audio::SoundSystem& system,
                  const iqtone::audio::SoundBackend* plain, iqtone::audio::Direction direction) {
  using iqtone::audio::SoundBackend;
  PrintDevice("(default)", "System default");
  for (const auto& backend : system.backends()) {
    const bool named = backend->role() == SoundBackend::Role::kNamed &&
                       backend->state() == SoundBackend::State::kReady;
    if (backend.get() != plain && !named) continue;
    for (const iqtone::audio::DeviceInfo& d : backend->devices(direction)) {
      PrintDevice(d.name, d.monitor ? d.description + " [monitor]" : d.description);
    }
  }
}

// Prints the output devices, then the input devices under their own heading. Without a sound
// server the sound goes to ALSA, and is recorded from there, so those are ALSA's devices.
int ListDevices(int argc, char** argv) {
  using iqtone::audio::SoundBackend;
  QCoreApplication app(argc, argv);
  iqtone::audio::SoundSystem system;
  system.waitSettled(3000);
  const SoundBackend* server = system.server();
  const bool onCard = server == nullptr || server->state() != SoundBackend::State::kReady;
  const SoundBackend* plain = onCard ? system.fallback() : server;
  if (onCard && plain != nullptr) {
    std::fprintf(stderr,
                 "iqtone: no sound server could be reached; these are %s's output devices\n",
                 plain->title().c_str());
  }
  PrintDevices(system, plain, iqtone::audio::Direction::kOutput);
  std::puts("\nInputs (iqtone-analyze --input NAME):");
  PrintDevices(system, plain, iqtone::audio::Direction::kInput);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"iqtone: a two-tone I/Q audio test-signal generator", "iqtone"};
  bool listDevices = false;
  bool bench = false;
  std::string device;
  cli.add_flag("--list-devices", listDevices,
               "print the output devices, then the input devices (name and description), and exit");
  cli.add_option("--device", device,
                 "play on this output device for this run (its name or description, as "
                 "--list-devices prints them: the sound server's devices, or ALSA's without a "
                 "server; 'default' for the system's default)");
  cli.add_flag("--bench", bench, "start with the test bench open");
  cli.set_version_flag("--version", "iqtone " IQTONE_VERSION, "show the version and exit");
  RemoteOptions remote;
  AddRemoteOptions(cli, remote);
  // The toolkit's own options (-platform, -style, ...) pass through to it.
  cli.allow_extras();
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end well; every bad command line ends with one status, as in the
    // other programs.
    return cli.exit(e) == 0 ? 0 : 2;
  }
  for (const std::string& extra : cli.remaining()) {
    if (extra.rfind("--", 0) == 0) {
      std::fprintf(stderr, "iqtone: unknown option %s (see iqtone --help)\n", extra.c_str());
      return 2;
    }
  }
  if (const std::string bad = CheckRemoteOptions(cli, remote); !bad.empty()) {
    std::fprintf(stderr, "iqtone: %s\n", bad.c_str());
    return 2;
  }
  if (listDevices) return ListDevices(argc, argv);
  if (remote.headless) {
    const QString given = QString::fromStdString(device);
    return RunHeadless(argc, argv, remote, given == QStringLiteral("default") ? QString() : given);
  }

  if (!HasDisplay()) {
    std::fputs(
        "iqtone: there is no display to open the window on; start it from a desktop session "
        "(DISPLAY or WAYLAND_DISPLAY must be set)\n",
        stderr);
    return 1;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("iqtone"));
  QApplication::setDesktopFileName(QStringLiteral(IQTONE_APP_ID));
  // The drawing itself where the toolkit can render SVG, its 64-pixel rendering everywhere else.
  QIcon icon;
  icon.addFile(QStringLiteral(":/iqtone/iqtone.svg"));
  icon.addFile(QStringLiteral(":/iqtone/iqtone-64.png"));
  QApplication::setWindowIcon(icon);

  // The device given for this run, else the one picked in the menu last time.
  std::unique_ptr<QSettings> settings = OpenSettings();
  QString outputDevice = cli.count("--device") > 0 ? QString::fromStdString(device)
                                                   : RememberedOutputDevice(*settings);
  if (outputDevice == QStringLiteral("default")) outputDevice.clear();

  TForm1 Form1(nullptr, 0.0, outputDevice);
  // A window destroyed from outside ends the program as its close box does.
  QObject::connect(new TNativeWindowWatch(&Form1), &TNativeWindowWatch::destroyedFromOutside,
                   &Form1, &QWidget::close);
  QObject::connect(&Form1, &TForm1::OutputDeviceChosen, &Form1,
                   [&settings](const QString& name) { RememberOutputDevice(*settings, name); });
  Form1.SetInputDevice(RememberedInputDevice(*settings));
  QObject::connect(&Form1, &TForm1::InputDeviceChosen, &Form1,
                   [&settings](const QString& name) { RememberInputDevice(*settings, name); });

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

  std::unique_ptr<RemoteControl> control;
  if (remote.enabled) {
    control = std::make_unique<RemoteControl>(
        GeneratorRig{&Form1.AudioOut1, Form1.Supervisor, Form1.Generator});
    if (!control->Open(remote)) return 1;
    QObject::connect(control.get(), &RemoteControl::statusChanged, &Form1,
                     &TForm1::SetRemoteStatus);
    Form1.SetRemoteStatus(control->StatusText());
  }

  Form1.show();
  if (bench) Form1.OpenBench();
  return app.exec();
}
