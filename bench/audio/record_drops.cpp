// What a server does with the frames of a recording whose owner falls behind by more than the
// server holds for it, and what the record stream says of them (run by scripts/record-drops.sh,
// never a test). On the server of PULSE_SERVER it makes a null sink at --rate, plays a count of
// its frames into it with pacat (frame n: left n mod 32768, right n / 32768, in 16-bit steps),
// records the sink's monitor in f32 with the program's record stream, and blocks the stream's
// data callback once for --stall seconds. Then it prints what the count as recorded says (the
// frames skipped and repeated, and the net shortfall), and the frames the stream said were lost.
//   record_drops [--rate R] [--stall S]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/pulse/pulseinputstream.h"
#include "fileio/output.h"
#include "tests/audio/count_signal.h"

namespace {

using iqtone::testing::CountRecorder;

bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < timeoutMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int rate = 384000;
  double stall = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--stall") == 0) stall = std::atof(argv[i + 1]);
  }
  QProcess load;
  load.start("pactl", {"load-module", "module-null-sink", "sink_name=iqtone_drops",
                       QString("rate=%1").arg(rate), "format=float32le", "channels=2"});
  load.waitForFinished();
  const QString module = QString::fromUtf8(load.readAllStandardOutput()).trimmed();
  if (module.isEmpty()) {
    std::fprintf(stderr, "record_drops: no sink could be made\n");
    return 1;
  }
  const std::vector<std::int16_t> count =
      iqtone::testing::CountFrames(static_cast<std::size_t>(rate * (stall + 8)));
  QTemporaryDir dir;
  if (!dir.isValid()) {
    std::fprintf(stderr, "record_drops: cannot make a folder for the count: %s; set TMPDIR\n",
                 dir.errorString().toUtf8().constData());
    QProcess::execute("pactl", {"unload-module", module});
    return 1;
  }
  const std::string countFile = dir.filePath("count.raw").toStdString();
  // A count cut short by a full disk would read as frames the server dropped.
  const std::string bytes(reinterpret_cast<const char*>(count.data()), count.size() * 2);
  if (const std::string e = iqtone::fileio::WriteAll({{countFile, bytes}}); !e.empty()) {
    std::fprintf(stderr, "record_drops: %s\n", e.c_str());
    QProcess::execute("pactl", {"unload-module", module});
    return 1;
  }

  PulseInputStream stream;
  RunUntil([&] { return !stream.connection()->findSource("iqtone_drops.monitor").isEmpty(); },
           5000);
  CountRecorder recorder;
  iqtone::audio::StreamConfig config;
  config.direction = iqtone::audio::Direction::kInput;
  config.device = "iqtone_drops.monitor";
  config.format = {rate, 2, iqtone::audio::Encoding::kF32};
  std::uint64_t discontinuity = 0;
  if (!stream.open(config, &recorder, [&](const iqtone::audio::StreamEvent& e) {
        if (e.kind == iqtone::audio::StreamEventKind::kDiscontinuity) discontinuity += e.frames;
      })) {
    std::fprintf(stderr, "record_drops: %s\n", stream.lastError().c_str());
    return 1;
  }
  stream.start();
  QProcess player;
  player.start("pacat",
               {"-d", "iqtone_drops", "--raw", "--format=s16le", QString("--rate=%1").arg(rate),
                "--channels=2", QString::fromStdString(countFile)});
  // After the stream has found its level (ClockLoss: a second of frames, and a window).
  recorder.stallAfter = static_cast<std::size_t>(3 * rate);
  recorder.stallMs = static_cast<int>(stall * 1000);
  RunUntil([&] { return player.state() == QProcess::NotRunning; },
           static_cast<int>((stall + 30) * 1000));
  RunUntil([] { return false; }, 1000);
  stream.close();
  QProcess::execute("pactl", {"unload-module", module});

  const iqtone::testing::Missing m = recorder.missing();
  const double net = static_cast<double>(m.net);
  const double off = m.net > 0 ? 100.0 * (static_cast<double>(recorder.said()) - net) / net : 0.0;
  std::printf(
      "rate %d, stall %.1f s: %zu frames of the count recorded, %zu breaks (%llu frames skipped, "
      "%llu repeated): %lld frames short; the stream said %llu lost (%+.2f %%; %llu in "
      "events)\n",
      rate, stall, m.recorded, m.breaks, static_cast<unsigned long long>(m.frames),
      static_cast<unsigned long long>(m.repeated), static_cast<long long>(m.net),
      static_cast<unsigned long long>(recorder.said()), off,
      static_cast<unsigned long long>(discontinuity));
  return 0;
}
