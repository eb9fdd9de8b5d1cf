// What a server does with the frames of a recording whose owner falls behind by more than the
// server holds for it, and what the record stream says of them (run by scripts/record-drops.sh,
// never a test). On the server of PULSE_SERVER it makes a null sink at --rate, plays a count of
// its frames into it with pacat (frame n: left n mod 32768, right n / 32768, in 16-bit steps),
// records the sink's monitor in f32 with the program's record stream, and blocks the stream's
// data callback once for --stall seconds. Then it prints the frames missing from the count as
// recorded, and the frames the stream said were lost.
//   record_drops [--rate R] [--stall S]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/pulseinputstream.h"

namespace {

// The recorded bytes, with the losses said; blocks once, after `stallAfter` frames.
class Recorder : public iqtone::audio::StreamCallback {
 public:
  void push(const std::uint8_t* in, std::size_t frames,
            std::uint64_t lostBefore) noexcept override {
    {
      std::lock_guard lock(mutex_);
      bytes_.insert(bytes_.end(), in, in + frames * 8);
      said_ += lostBefore;
    }
    if (stallMs > 0 && bytes_.size() / 8 >= stallAfter) {
      std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
      stallMs = 0;
    }
  }
  std::size_t frames() {
    std::lock_guard lock(mutex_);
    return bytes_.size() / 8;
  }
  std::vector<std::int64_t> counts() {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> out(bytes_.size() / 8);
    for (std::size_t i = 0; i < out.size(); ++i) {
      float l = 0, r = 0;
      std::memcpy(&l, bytes_.data() + 8 * i, 4);
      std::memcpy(&r, bytes_.data() + 8 * i + 4, 4);
      out[i] = std::lround(r * 32768.0f) * 32768 + std::lround(l * 32768.0f);
    }
    return out;
  }
  std::uint64_t said() {
    std::lock_guard lock(mutex_);
    return said_;
  }
  int stallMs = 0;
  std::size_t stallAfter = 0;

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
  std::uint64_t said_ = 0;
};

bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < timeoutMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

struct Missing {
  std::uint64_t frames = 0;
  std::size_t breaks = 0;
  std::size_t recorded = 0;
};

// The frames of the count that are not in what was recorded (silence before and after left out).
Missing MissingFrom(const std::vector<std::int64_t>& got) {
  Missing m;
  std::size_t first = 0;
  while (first < got.size() && got[first] == 0) ++first;
  std::size_t last = got.size();
  while (last > first && got[last - 1] == 0) --last;
  m.recorded = last - first;
  for (std::size_t i = first + 1; i < last; ++i) {
    if (got[i] == got[i - 1] + 1) continue;
    ++m.breaks;
    if (got[i] > got[i - 1]) m.frames += static_cast<std::uint64_t>(got[i] - got[i - 1] - 1);
  }
  return m;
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
  const auto total = static_cast<std::size_t>(rate * (stall + 8));
  std::vector<std::int16_t> count(2 * total);
  for (std::size_t n = 0; n < total; ++n) {
    count[2 * n] = static_cast<std::int16_t>(n % 32768);
    count[2 * n + 1] = static_cast<std::int16_t>(n / 32768);
  }
  QTemporaryDir dir;
  QFile file(dir.filePath("count.raw"));
  file.open(QIODevice::WriteOnly);
  file.write(reinterpret_cast<const char*>(count.data()), static_cast<qsizetype>(count.size() * 2));
  file.close();

  PulseInputStream stream;
  RunUntil([&] { return !stream.connection()->findSource("iqtone_drops.monitor").isEmpty(); },
           5000);
  Recorder recorder;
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
  player.start("pacat", {"-d", "iqtone_drops", "--raw", "--format=s16le",
                         QString("--rate=%1").arg(rate), "--channels=2", file.fileName()});
  recorder.stallAfter = static_cast<std::size_t>(rate);
  recorder.stallMs = static_cast<int>(stall * 1000);
  RunUntil([&] { return player.state() == QProcess::NotRunning; },
           static_cast<int>((stall + 30) * 1000));
  RunUntil([] { return false; }, 1000);
  stream.close();
  QProcess::execute("pactl", {"unload-module", module});

  const Missing m = MissingFrom(recorder.counts());
  std::printf(
      "rate %d, stall %.1f s: recorded %zu frames of the count, %zu breaks, %llu frames "
      "missing; the stream said %llu lost (%llu in events)\n",
      rate, stall, m.recorded, m.breaks, static_cast<unsigned long long>(m.frames),
      static_cast<unsigned long long>(recorder.said()),
      static_cast<unsigned long long>(discontinuity));
  return 0;
}
