// What the native output stream keeps at the server, against the private test servers: a source
// that falls behind for a moment is ridden out by the server's queue, and on PipeWire the stream
// asks the graph for no shorter a cycle than a plain client with the server's default buffering.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/pulse/pulseoutputstream.h"
#include "sound_test_support.h"
#include "stream_reference.h"

namespace {

constexpr int kRate = 48000;

// Frame n of the test stream: a count that never repeats within the test and is never silent.
std::int16_t CountAt(std::uint64_t n) { return static_cast<std::int16_t>(1 + n % 30000); }

// A source that counts frames, and gives nothing while held (as an engine that is late).
struct CountingSource : iqtone::audio::StreamCallback {
  std::atomic<bool> held{false};
  std::atomic<std::uint64_t> next{0};
  std::atomic<int> shortPulls{0};
  std::size_t pull(std::uint8_t* out, std::size_t frames) noexcept override {
    if (held.load()) {
      shortPulls.fetch_add(1);
      return 0;
    }
    std::uint64_t n = next.load();
    for (std::size_t i = 0; i < frames; ++i, ++n) {
      const std::int16_t v = CountAt(n);
      const std::int16_t w = static_cast<std::int16_t>(-v);
      std::memcpy(out + 4 * i, &v, 2);
      std::memcpy(out + 4 * i + 2, &w, 2);
    }
    next.store(n);
    return frames;
  }
};

// Places in rec, from `from` to its last sound, where the count does not go on with its next
// frame (a stretch of silence, a frame lost or repeated); `followed` counts the frames that do.
int Breaks(const std::vector<Frame>& rec, std::size_t from, std::size_t* followed) {
  std::size_t last = rec.size();
  while (last > from && rec[last - 1].silent()) --last;
  int breaks = 0;
  *followed = 0;
  bool silence = false;
  std::size_t prev = from;
  for (std::size_t i = from + 1; i < last; ++i) {
    if (rec[i].silent()) {
      silence = true;
      continue;
    }
    const int step = (rec[i].left - rec[prev].left + 30000) % 30000;
    if (silence || step != 1 || rec[i].right != -rec[i].left) {
      ++breaks;
    } else {
      ++*followed;
    }
    silence = false;
    prev = i;
  }
  return breaks;
}

// The sink inputs the server lists now: for each, the text from its header to the next.
QStringList SinkInputBlocks() {
  ChildProcess pactl({"pactl", "list", "sink-inputs"});
  return QString::fromStdString(pactl.Output()).split("Sink Input #", Qt::SkipEmptyParts);
}

// The frames of a property "N/RATE" of the sink input whose application.name is app; 0 if none.
long LatencyFramesOf(const QString& app, const char* property) {
  for (const QString& block : SinkInputBlocks()) {
    if (!block.contains(QString("application.name = \"%1\"").arg(app))) continue;
    const QRegularExpression re(QString("%1 = \"(\\d+)/(\\d+)\"").arg(property));
    const QRegularExpressionMatch m = re.match(block);
    if (m.hasMatch()) return m.captured(1).toLong() * kRate / m.captured(2).toLong();
  }
  return 0;
}

// Opens stream with the device's own buffering on the default sink and starts it.
void StartOnTheDefault(PulseOutputStream* stream, CountingSource* source) {
  ASSERT_TRUE(stream->connection()->waitSettled(5000));
  iqtone::audio::StreamConfig config;
  ASSERT_TRUE(stream->open(config, source, [](const auto&) {})) << stream->lastError();
  stream->start();
}

bool OnPipeWire() {
  ChildProcess pactl({"pactl", "info"});
  return QString::fromStdString(pactl.Output()).contains("on PipeWire");
}

// An engine that comes 150 ms late: the stream leaves the server's request open instead of
// padding it with silence, the server plays on from its queue, and the frames that follow
// join on without a gap. A gap is allowed only where the server itself ran dry.
TEST(PulseQueue, ASourceLateForAMomentLeavesNoGap) {
  MonitorRecorder rec;
  ASSERT_NO_FATAL_FAILURE(rec.start());
  CountingSource source;
  PulseOutputStream stream;
  ASSERT_NO_FATAL_FAILURE(StartOnTheDefault(&stream, &source));
  ASSERT_TRUE(RunUntil([&] { return source.next.load() >= kRate; }, 5000)) << "nothing pulled";
  RunFor(1000);
  source.held.store(true);
  RunFor(150);
  source.held.store(false);
  stream.dataReady();
  RunFor(1500);
  const std::uint64_t underruns = stream.info().underruns;
  const std::uint64_t underflows = stream.serverUnderflows();
  const int shortPulls = source.shortPulls.load();
  stream.close();
  const std::vector<Frame> recorded = rec.stop();

  EXPECT_GT(shortPulls, 0) << "the stream never asked while the source was late";
  const std::size_t s0 = FirstSound(recorded, 0) + kSettle;
  ASSERT_LT(s0, recorded.size()) << "nothing played";
  std::size_t followed = 0;
  const int breaks = Breaks(recorded, s0, &followed);
  EXPECT_GE(followed, static_cast<std::size_t>(2 * kRate)) << "the stream broke off";
  EXPECT_LE(static_cast<std::uint64_t>(breaks), underflows)
      << "a gap where the server still had frames queued";
  EXPECT_EQ(underruns, underflows) << "an underrun counted where the server did not run dry";
}

// PipeWire runs a sink's graph in cycles as short as the shortest latency a stream on it asks
// for; short cycles are the ones a loaded machine misses. The stream asks for at least what
// pacat asks with the server's default buffering, and the server keeps more queued for it than
// that latency, so a late sound thread does not empty it.
TEST(PulseQueue, AsksPipeWiresGraphForACycleAsLongAsAPlainClientDoes) {
  if (!OnPipeWire()) GTEST_SKIP() << "the graph's cycle is PipeWire's";
  ChildProcess plain({"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                      "--channels=2", "-d", "iqtest2", "--client-name=plain-client", "/dev/zero"});
  ASSERT_TRUE(plain.Started());
  CountingSource source;
  PulseOutputStream stream;
  ASSERT_NO_FATAL_FAILURE(StartOnTheDefault(&stream, &source));
  long ours = 0;
  long plainLatency = 0;
  ASSERT_TRUE(RunUntil(
      [&] {
        ours = LatencyFramesOf("iqtone", "node.latency");
        plainLatency = LatencyFramesOf("plain-client", "node.latency");
        return ours > 0 && plainLatency > 0;
      },
      10000))
      << "the streams' latencies are not listed: ours " << ours << ", pacat's " << plainLatency;
  EXPECT_GE(ours, plainLatency) << "a shorter cycle asked of the graph than pacat's";
  long queued = 0;
  for (const QString& block : SinkInputBlocks()) {
    if (!block.contains("application.name = \"iqtone\"")) continue;
    const QRegularExpressionMatch m =
        QRegularExpression("pulse.attr.tlength = \"(\\d+)\"").match(block);
    if (m.hasMatch()) queued = m.captured(1).toLong() / 4;
  }
  EXPECT_GT(queued, ours) << "the server queues less than the latency asked of the graph";
  stream.close();
  plain.Stop(SIGTERM);
}

}  // namespace
