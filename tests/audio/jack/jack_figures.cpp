// The figures of the JACK backend, printed for scripts/jack-figures.sh: a raw stream (16-bit
// stereo at 48000 Hz, as iqtone-render writes it) played through JACK by one iqtone client and
// recorded from its output ports by a second, compared frame by frame; the latency; and what the
// backend costs while the server is gone, and how soon it is back.
//   jack_figures RAW   (JACK_DEFAULT_SERVER, IQTONE_TEST_SERVER_CTL and IQTONE_TEST_SERVER_DIR
//                       name the test server, as the tests have them)
#include <time.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/jack/jackbackend.h"
#include "audio/jack/jackstream.h"

using iqtone::audio::Direction;
using iqtone::audio::Encoding;
using iqtone::audio::SoundBackend;
using iqtone::audio::StreamConfig;
using iqtone::audio::StreamEvent;
using iqtone::audio::StreamEventKind;
using iqtone::audio::jack::JackBackend;
using iqtone::audio::jack::JackStream;

namespace {

constexpr int kRate = 48000;
// Two channels of two bytes each. Positions in the source and the capture are kept in frames and
// multiplied by this to reach a byte.
constexpr std::size_t kFrameBytes = 4;

// Waits inside a Qt event loop instead of sleeping, so events and timers of this thread are still
// delivered meanwhile.
void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The condition is tested before the clock, so one that already holds succeeds at once; after that
// it is tested about every 10 ms. False means the time ran out.
bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    RunFor(10);
  }
  return true;
}

// Processor time of the whole process, all its threads included. Only the difference between two
// calls is of use.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool ServerCtl(const char* what) {
  QProcess p;
  p.start(qEnvironmentVariable("IQTONE_TEST_SERVER_CTL"),
          {what, qEnvironmentVariable("IQTONE_TEST_SERVER_DIR")});
  // A script that does not start, takes longer than 20 s or exits with another code than 0 counts
  // as a failure.
  return p.waitForFinished(20000) && p.exitCode() == 0;
}

// Plays the stream, then silence.
class FileSource : public iqtone::audio::StreamCallback {
 public:
  explicit FileSource(const std::vector<std::uint8_t>& data) : data_(data) {}
  // Copies what is left of the data and fills the rest of the request with zeros. With 100 frames
  // of data, position 64 and a request for 64, it copies 36, clears 28 and moves to 100; the next
  // call copies none. It returns the full count even then, so the end of the data is not reported
  // as a short pull.
  std::size_t pull(std::uint8_t* out, std::size_t frames) noexcept override {
    const std::size_t at = pos.load();
    const std::size_t n = std::min(frames, data_.size() / kFrameBytes - at);
    std::memcpy(out, data_.data() + at * kFrameBytes, n * kFrameBytes);
    std::memset(out + n * kFrameBytes, 0, (frames - n) * kFrameBytes);
    pos.store(at + n);
    return frames;
  }
  // True once the last frame has been handed over, which is earlier than its arrival in a
  // recording.
  bool done() const { return pos.load() == data_.size() / kFrameBytes; }
  std::atomic<std::size_t> pos{0};

 private:
  const std::vector<std::uint8_t>& data_;
};

class Capture : public iqtone::audio::StreamCallback {
 public:
  // The whole buffer is allocated here, so that push() has only to copy.
  explicit Capture(std::size_t frames) : data_(frames * kFrameBytes) {}
  void push(const std::uint8_t* in, std::size_t frames,
            std::uint64_t lostBefore) noexcept override {
    lost.fetch_add(lostBefore);
    const std::size_t at = count.load();
    // Frames beyond the buffer's end are dropped, so the count never passes its capacity.
    const std::size_t n = std::min(frames, data_.size() / kFrameBytes - at);
    std::memcpy(data_.data() + at * kFrameBytes, in, n * kFrameBytes);
    // Stored after the copy, so a thread that reads this count finds the bytes of those frames in
    // place.
    count.store(at + n);
  }
  const std::vector<std::uint8_t>& data() const { return data_; }
  std::atomic<std::size_t> count{0};
  std::atomic<std::uint64_t> lost{0};

 private:
  std::vector<std::uint8_t> data_;
};

// Playing and recording share this one format, which is what lets the two byte streams be compared
// directly.
StreamConfig Config(Direction direction, std::string device) {
  StreamConfig config;
  config.direction = direction;
  config.device = std::move(device);
  config.format = {kRate, 2, Encoding::kS16};
  return config;
}

// Where the played stream begins in the recording (before it, silence only); -1 if nowhere.
long Offset(const std::vector<std::uint8_t>& played, const std::vector<std::uint8_t>& rec,
            std::size_t recorded) {
  // The first 4800 frames, a tenth of a second, identify the start; a shorter stream is used
  // whole.
  const std::size_t probe = std::min<std::size_t>(4800, played.size() / kFrameBytes);
  for (std::size_t i = 0; i + probe <= recorded; ++i) {
    // The match is tried before the check for silence, because the stream's own first frame may be
    // silent or not.
    if (std::memcmp(rec.data() + i * kFrameBytes, played.data(), probe * kFrameBytes) == 0) {
      return static_cast<long>(i);
    }
    const std::uint8_t* f = rec.data() + i * kFrameBytes;
    if (f[0] | f[1] | f[2] | f[3]) return -1;  // sound before the stream: not it
  }
  return -1;
}

// Two backends give two JACK clients, one playing and one recording. Source and capture are
// declared before the streams, so they are destroyed after the streams that call them.
int PlayAndCompare(const std::vector<std::uint8_t>& played) {
  JackBackend player, recorder;
  if (player.state() != SoundBackend::State::kReady ||
      recorder.state() != SoundBackend::State::kReady) {
    std::fprintf(stderr, "jack_figures: no JACK server answers; start one first\n");
    return 1;
  }
  const std::size_t frames = played.size() / kFrameBytes;
  FileSource source(played);
  // Two seconds more than the stream, for the silence recorded before and after it.
  Capture capture(frames + 2 * kRate);
  JackStream out(player, Direction::kOutput), in(recorder, Direction::kInput);
  // The output must open first: the recorder connects to the player's client, whose ports are
  // there to record only while its stream is open.
  if (!out.open(Config(Direction::kOutput, ""), &source, nullptr) ||
      !in.open(Config(Direction::kInput, "jack:" + player.client().name()), &capture, nullptr)) {
    std::fprintf(stderr, "jack_figures: %s%s\n", out.lastError().c_str(), in.lastError().c_str());
    return 1;
  }
  // Recording starts 100 ms ahead so that the first played frame cannot be missed; Offset() skips
  // the silence this adds.
  in.start();
  RunFor(100);
  out.start();
  // The stream's length in whole seconds plus 10 to spare: 480000 frames give 20 s.
  const int seconds = static_cast<int>(frames / kRate) + 10;
  RunUntil([&] { return source.done(); }, seconds * 1000);
  // The source is done before its last frames have passed through the graph, so the recording runs
  // on a little.
  RunFor(300);
  in.pause();
  const long at = Offset(played, capture.data(), capture.count.load());
  // Makes sure that a full stream's length was recorded after the offset before memcmp reads that
  // far.
  const bool whole = at >= 0 && capture.count.load() >= static_cast<std::size_t>(at) + frames;
  const bool exact = whole && std::memcmp(capture.data().data() + at * kFrameBytes, played.data(),
                                          played.size()) == 0;
  std::printf(
      "stream through JACK: %zu frames (%.1f s) played by %s, recorded by %s from its ports\n",
      frames, static_cast<double>(frames) / kRate, player.client().name().c_str(),
      recorder.client().name().c_str());
  std::printf("sample-exact: %s (underruns while playing: %llu; frames the recording lost: %llu)\n",
              exact ? "yes" : "NO", static_cast<unsigned long long>(out.info().underruns),
              static_cast<unsigned long long>(capture.lost.load()));
  // At 48000 Hz a period of 256 frames is 5.33 ms.
  const std::uint32_t period = player.client().periodFrames();
  const std::uint32_t ports = out.portLatencyFrames();
  std::printf(
      "latency: one period of %u frames (%.2f ms) + %u frames the card's ports add "
      "(%.2f ms) + what the client holds ahead of the callback (this program: 0)\n",
      period, 1000.0 * period / kRate, ports, 1000.0 * ports / kRate);
  return exact ? 0 : 1;
}

int GoneAndBack() {
  JackBackend backend;
  bool lost = false;
  FileSource silence({});
  JackStream out(backend, Direction::kOutput);
  // The flag stays set once the loss was reported, whatever events follow it.
  if (!out.open(Config(Direction::kOutput, ""), &silence, [&](const StreamEvent& e) {
        lost = lost || e.kind == StreamEventKind::kServerLost;
      })) {
    std::fprintf(stderr, "jack_figures: %s\n", out.lastError().c_str());
    return 1;
  }
  out.start();
  RunFor(300);
  if (!ServerCtl("stop")) return 1;
  // The measurement below waits for the loss to be noticed, so that it covers only the time
  // without a server.
  if (!RunUntil([&] { return lost; }, 5000)) {
    std::printf("server gone: the stream was not told\n");
    return 1;
  }
  // The supervisor's pace: one attempt a second.
  constexpr int kGoneSeconds = 10;
  const double cpu = CpuSeconds();
  QElapsedTimer clock;
  clock.start();
  for (int i = 0; i < kGoneSeconds; ++i) {
    backend.reconnect();
    RunFor(1000);
  }
  // Processor time over the time that really passed: 0.12 s used in 10 s is 0.012, printed as 1.20
  // %.
  const double share = (CpuSeconds() - cpu) / (static_cast<double>(clock.elapsed()) / 1000.0);
  std::printf(
      "while the server is gone: %.2f %% of a core (%d s, one reconnect attempt a second)\n",
      100.0 * share, kGoneSeconds);
  if (!ServerCtl("start")) return 1;
  // Restarted after the script has returned, so the time the script takes is not counted.
  clock.restart();
  // Each round waits a second before its attempt, so the figure shows the delay at that pace, in
  // steps of about a second, not the fastest possible return.
  while (backend.state() != SoundBackend::State::kReady && clock.elapsed() < 10000) {
    RunFor(1000);
    backend.reconnect();
  }
  const bool back = backend.state() == SoundBackend::State::kReady;
  std::printf("server back: %s after %.1f s at that pace\n", back ? "connected" : "NOT connected",
              static_cast<double>(clock.elapsed()) / 1000.0);
  silence.pos.store(0);
  const bool plays = back && out.open(Config(Direction::kOutput, ""), &silence, nullptr);
  std::printf("a new stream opens: %s\n", plays ? "yes" : "NO");
  // Success also needs less than 5 % of a core used while the server was gone.
  return back && plays && share < 0.05 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The event loops, timers and QProcess used above need an application object.
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: jack_figures RAW (16-bit stereo at 48000 Hz)\n");
    return 2;
  }
  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "jack_figures: cannot read %s\n", argv[1]);
    return 2;
  }
  const QByteArray raw = file.readAll();
  // An incomplete last frame is cut off: 10 bytes become 8.
  const std::vector<std::uint8_t> played(raw.begin(), raw.end() - raw.size() % kFrameBytes);
  const int exact = PlayAndCompare(played);
  // Runs even if the comparison failed, and comes second because it stops the server the
  // comparison needs.
  const int back = GoneAndBack();
  return exact != 0 || back != 0 ? 1 : 0;
}
