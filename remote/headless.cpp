// iqtone --headless --remote: the generator the window would play, driven only by remote
// control, for a rack machine or a CI job. SIGINT and SIGTERM are read from a signal descriptor
// on the event loop, so the stream is stopped and the port closed before the program ends.
#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>

#include "audio/AudioIO.h"
#include "audio/playbacksupervisor.h"
#include "audio/waveoutadapter.h"
#include "engine/generatorcontrol.h"
#include "remote/remotecontrol.h"

namespace {

// The playback component, its supervisor and the generator, set up as the window sets up its
// own, with the bench's start state to play once started.
class HeadlessRig {
 public:
  explicit HeadlessRig(const QString& device) {
    audio_ = new TAudioOut(nullptr);
    audio_->setBufferSize(TGeneratorControl::BufferBytes(48000, iqtone::dsp::SampleFormat::kS16));
    audio_->setFrameRate(48000);
    audio_->setStereo(true);
    audio_->setPaused(true);
    supervisor_ = new PlaybackSupervisor(&audio_, device);
    generator_ = new TGeneratorControl(&audio_);
    generator_->SetDirectOutput(supervisor_->adapter());
    audio_->setOnFillBuffer([this](std::uint8_t* buffer, std::int32_t& size) {
      return generator_->Fill(buffer, size);
    });
    generator_->BenchTakes(BenchStartSettings());
  }
  ~HeadlessRig() {
    // Nothing restarts the playback while it is taken down; the engine goes before what it
    // fills from.
    delete supervisor_;
    audio_->StopNow();
    delete audio_;
    delete generator_;
  }
  GeneratorRig Rig() { return {&audio_, supervisor_, generator_}; }

 private:
  TAudioOut* audio_ = nullptr;
  PlaybackSupervisor* supervisor_ = nullptr;
  TGeneratorControl* generator_ = nullptr;
};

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

}  // namespace

int RunHeadless(int argc, char** argv, const RemoteOptions& options, const QString& device) {
  const int quitFd = QuitSignals();
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("iqtone"));
  int status = 0;
  {
    HeadlessRig rig(device);
    RemoteControl control(rig.Rig());
    // A port that cannot be opened ends the program before any sound is made.
    if (!control.Open(options)) return 1;
    rig.Rig().Start();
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
