// The sound server's record stream against the private test server: what it records from a null
// sink's monitor while pacat plays into the sink, at every format and over the rates, and what
// happens when the device or the server goes away.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "audio/pulse/pulseinputstream.h"
#include "measure/analyzer.h"
#include "sound_test_support.h"
#include "stream_events.h"

namespace {

using iqtone::audio::Direction;
using iqtone::audio::Encoding;
using iqtone::audio::StreamConfig;
using iqtone::audio::StreamEvent;
using iqtone::audio::StreamEventKind;
using iqtone::measure::SampleFormat;

constexpr int kRate = 48000;

// What the stream pushed, kept for the test (the test's own callback may lock and allocate; the
// device's side of it is held to the rules in pulse_callback_alloc_test).
class Pushed : public iqtone::audio::StreamCallback {
 public:
  void push(const std::uint8_t* in, std::size_t frames,
            std::uint64_t lostBefore) noexcept override {
    std::lock_guard lock(mutex_);
    bytes_.append(reinterpret_cast<const char*>(in), static_cast<qsizetype>(frames * frameBytes));
    frames_ += frames;
    lost_ += lostBefore;
  }
  QByteArray bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::uint64_t lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    bytes_.clear();
    frames_ = 0;
    lost_ = 0;
  }
  std::size_t frameBytes = 4;

 private:
  mutable std::mutex mutex_;
  QByteArray bytes_;
  std::size_t frames_ = 0;
  std::uint64_t lost_ = 0;
};

StreamConfig Input(const std::string& device, std::int32_t rate, Encoding encoding) {
  StreamConfig c;
  c.direction = Direction::kInput;
  c.device = device;
  c.format = {rate, 2, encoding};
  return c;
}

// Plays raw s16 stereo frames at 48000 into the test sink, once, through pacat.
std::unique_ptr<ChildProcess> Play(const QTemporaryDir& dir, const std::vector<Frame>& frames) {
  const QString path = dir.filePath("played.raw");
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return nullptr;
  f.write(reinterpret_cast<const char*>(frames.data()),
          static_cast<qsizetype>(frames.size() * sizeof(Frame)));
  f.close();
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"pacat", "-d", "iqtest", "--raw", "--format=s16le", "--rate=48000",
                               "--channels=2", path.toStdString()});
}

// A tone of 1 kHz at -6.02 dBFS from its formula: sines on the left, cosines on the right.
std::vector<Frame> Tone(std::size_t frames) {
  std::vector<Frame> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double phase = 2 * M_PI * 1000.0 * static_cast<double>(i) / kRate;
    out[i].left = static_cast<std::int16_t>(std::lround(16384 * std::sin(phase)));
    out[i].right = static_cast<std::int16_t>(std::lround(16384 * std::cos(phase)));
  }
  return out;
}

TEST(PulseInput, RecordsWhatTheSinkPlaysSampleForSample) {
  // Frames no synthesizer of ours makes: a pseudo-random sequence of four seconds.
  std::vector<Frame> played(4 * kRate);
  std::uint32_t x = 12345;
  for (Frame& f : played) {
    x = x * 1664525u + 1013904223u;
    f.left = static_cast<std::int16_t>(x >> 16);
    x = x * 1664525u + 1013904223u;
    f.right = static_cast<std::int16_t>(x >> 16);
  }
  PulseInputStream stream;
  Pushed pushed;
  Events events;
  ASSERT_TRUE(
      stream.open(Input("iqtest.monitor", kRate, Encoding::kS16), &pushed, events.handler()))
      << stream.lastError();
  stream.start();
  ASSERT_TRUE(RunUntil([&] { return pushed.frames() >= 4800; })) << "nothing recorded";
  QTemporaryDir dir;
  auto player = Play(dir, played);
  ASSERT_TRUE(player && player->Started());
  player->Output();  // until pacat has played it all
  RunFor(500);
  stream.close();

  // A new stream on a sink lands partly on time the sink has already rendered (and its monitor
  // delivered) as silence, so its first moments may be missing: from a tenth of a second in, it
  // is all there, to its last frame.
  const std::vector<Frame> got = FramesOf(pushed.bytes());
  constexpr std::size_t kIn = kRate / 10;
  const long at = Find(got, 0, played, kIn, 480);
  ASSERT_GE(at, 0) << "what was played is not in the recording of " << got.size() << " frames";
  EXPECT_EQ(MatchLength(got, static_cast<std::size_t>(at), played, kIn), played.size() - kIn)
      << "the recording breaks off from what was played";
  EXPECT_EQ(pushed.lost(), 0u);
  EXPECT_EQ(stream.info().framesLost, 0u);
  EXPECT_EQ(stream.info().serverRate, kRate);
  EXPECT_EQ(stream.info().deviceName, "iqtest.monitor");
  EXPECT_NE(events.find(StreamEventKind::kRunning), nullptr);
  EXPECT_EQ(events.find(StreamEventKind::kRateDiffers), nullptr) << "the sink runs at 48000";
  EXPECT_EQ(events.find(StreamEventKind::kDiscontinuity), nullptr);
}

// Every format, and rates from the lowest to the highest: the tone comes back at its frequency
// and level, and a rate other than the sink's is said to be resampled.
TEST(PulseInput, RecordsEveryFormatAndRateAndSaysWhenTheServerResamples) {
  QTemporaryDir dir;
  auto player = Play(dir, Tone(60 * kRate));
  ASSERT_TRUE(player && player->Started());
  struct Case {
    std::int32_t rate;
    SampleFormat format;
  };
  const std::vector<Case> cases = {{8000, SampleFormat::kS16},   {44100, SampleFormat::kS24},
                                   {48000, SampleFormat::kF32},  {48000, SampleFormat::kS16},
                                   {192000, SampleFormat::kS32}, {384000, SampleFormat::kF32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + std::string(SampleFormatName(c.format)));
    PulseInputStream stream;
    Pushed pushed;
    pushed.frameBytes = 2 * static_cast<std::size_t>(iqtone::measure::BytesPerSample(c.format));
    Events events;
    ASSERT_TRUE(stream.open(Input("iqtest.monitor", c.rate, iqtone::audio::EncodingOf(c.format)),
                            &pushed, events.handler()))
        << stream.lastError();
    stream.start();
    iqtone::measure::IqBlock all;
    std::size_t sound = 0;  // the first frame of the tone
    const auto rate = static_cast<std::size_t>(c.rate);
    ASSERT_TRUE(RunUntil(
        [&] {
          const QByteArray bytes = pushed.bytes();
          all.Clear();
          iqtone::measure::AppendFrames(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                        static_cast<std::size_t>(bytes.size()) / pushed.frameBytes,
                                        c.format, false, all);
          while (sound < all.iq.size() && std::abs(all.iq[sound]) < 0.25f) ++sound;
          return all.iq.size() >= sound + rate * 3 / 5;
        },
        20000))
        << "the tone did not come: " << pushed.frames() << " frames";
    stream.close();
    iqtone::measure::IqBlock half;
    half.iq.assign(all.iq.begin() + static_cast<long>(sound + rate / 10),
                   all.iq.begin() + static_cast<long>(sound + rate * 3 / 5));
    iqtone::measure::Analyzer analyzer(iqtone::measure::AnalyzerConfig{.rate = c.rate});
    const iqtone::measure::Report report = analyzer.Analyze(half);
    ASSERT_FALSE(report.tones.empty());
    EXPECT_NEAR(report.tones[0].freqHz, 1000.0, 0.01);
    EXPECT_NEAR(report.tones[0].levelDbfs, 20 * std::log10(16384.0 / 32767), 0.2);
    const StreamEvent* differs = events.find(StreamEventKind::kRateDiffers);
    if (c.rate == kRate) {
      EXPECT_EQ(differs, nullptr);
    } else {
      ASSERT_NE(differs, nullptr) << "the resampling was not said";
      EXPECT_EQ(differs->serverRate, kRate);
    }
    EXPECT_EQ(stream.info().serverRate, kRate);
    EXPECT_EQ(pushed.lost(), 0u);
  }
}

// A device that is not there is refused at the open; the server going away ends the recording
// with its own event, and once it is back a new open records again.
TEST(PulseInput, RefusesAMissingDeviceAndEndsWhenTheServerGoes) {
  ASSERT_NE(std::getenv("IQTONE_TEST_SERVER_CTL"), nullptr);
  PulseInputStream stream;
  ASSERT_TRUE(stream.connection()->waitSettled(5000));
  Pushed pushed;
  Events events;
  for (const std::string& name :
       {std::string("no such source"), std::string("odd\tname\x01\xff"), std::string(5000, 'x')}) {
    EXPECT_FALSE(stream.open(Input(name, kRate, Encoding::kS16), &pushed, events.handler()));
    EXPECT_NE(stream.lastError().find("is not there"), std::string::npos) << stream.lastError();
    EXPECT_FALSE(stream.isOpen());
  }
  ASSERT_TRUE(
      stream.open(Input("iqtest.monitor", kRate, Encoding::kS16), &pushed, events.handler()));
  stream.start();
  ASSERT_TRUE(RunUntil([&] { return pushed.frames() >= 4800; })) << "nothing recorded";
  ASSERT_TRUE(ServerCtl("stop"));
  EXPECT_TRUE(RunUntil([&] { return events.find(StreamEventKind::kServerLost) != nullptr; }, 5000));
  EXPECT_FALSE(stream.isOpen());
  const std::size_t frames = pushed.frames();
  RunFor(300);
  EXPECT_EQ(pushed.frames(), frames) << "pushed after the end";
  EXPECT_FALSE(
      stream.open(Input("iqtest.monitor", kRate, Encoding::kS16), &pushed, events.handler()));
  EXPECT_EQ(stream.lastError(), "No sound server could be reached.");

  ASSERT_TRUE(ServerCtl("start"));
  stream.connection()->reconnect();
  ASSERT_TRUE(RunUntil(
      [&] { return stream.connection()->state() != PulseConnection::State::Unreachable; }, 5000));
  // Opened while the connection is still being made: the stream follows once it is ready.
  pushed.clear();
  ASSERT_TRUE(
      stream.open(Input("iqtest.monitor", kRate, Encoding::kS16), &pushed, events.handler()))
      << stream.lastError();
  stream.start();
  EXPECT_TRUE(RunUntil([&] { return pushed.frames() >= 4800; })) << "nothing recorded after";
  stream.close();
}

// The device removed while it is being recorded: the recording ends as the device's loss.
TEST(PulseInput, EndsWhenItsDeviceGoes) {
  ChildProcess load({"pactl", "load-module", "module-null-sink", "sink_name=iqtone_input_gone",
                     "rate=48000", "channels=2"});
  const std::string module = load.Output();
  ASSERT_FALSE(module.empty()) << "no sink could be made";
  PulseInputStream stream;
  ASSERT_TRUE(RunUntil(
      [&] { return !stream.connection()->findSource("iqtone_input_gone.monitor").isEmpty(); }));
  Pushed pushed;
  Events events;
  ASSERT_TRUE(stream.open(Input("iqtone_input_gone.monitor", kRate, Encoding::kF32), &pushed,
                          events.handler()))
      << stream.lastError();
  stream.start();
  ASSERT_TRUE(RunUntil([&] { return pushed.frames() >= 4800; })) << "nothing recorded";
  ChildProcess unload({"pactl", "unload-module", module.substr(0, module.find('\n'))});
  unload.Output();
  EXPECT_TRUE(RunUntil([&] { return events.find(StreamEventKind::kDeviceGone) != nullptr; }, 5000));
  EXPECT_FALSE(stream.isOpen());
  EXPECT_EQ(events.find(StreamEventKind::kServerLost), nullptr);
}

}  // namespace
