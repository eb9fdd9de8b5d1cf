// The JACK backend against a real JACK server (jackd, dummy driver): its device lists, and its
// streams at the AudioStream level: every frame played arrives once and in order in a recording
// through JACK's graph, pause holds the position, xruns are counted as lost frames, a stream at
// another rate, a client that is not there, a client that goes, a server that is killed and
// comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <QFile>
#include <QSignalSpy>
#include <memory>
#include <string>

#include "../sound_test_support.h"
#include "../stream_events.h"
#include "audio/jack/jackbackend.h"
#include "jack_test_support.h"

using iqtone::audio::AudioStream;
using iqtone::audio::DeviceInfo;
using iqtone::audio::Direction;
using iqtone::audio::Encoding;
using iqtone::audio::SoundBackend;
using iqtone::audio::StreamConfig;
using iqtone::audio::StreamError;
using iqtone::audio::StreamEventKind;
using iqtone::audio::StreamFormat;
using iqtone::audio::jack::JackBackend;
using jacktest::CardClient;
using jacktest::CountingSource;
using jacktest::CountValue;
using jacktest::RecordableClient;
using jacktest::Recorder;

namespace {

constexpr int kRate = 48000;

StreamConfig Config(Direction direction, std::string device, Encoding encoding = Encoding::kS16,
                    int channels = 2, int rate = kRate) {
  StreamConfig config;
  config.direction = direction;
  config.device = std::move(device);
  config.format = StreamFormat{rate, channels, encoding};
  return config;
}

bool Lists(const std::vector<DeviceInfo>& devices, const std::string& name) {
  return std::any_of(devices.begin(), devices.end(),
                     [&](const DeviceInfo& d) { return d.name == name; });
}

// The recording holds the counting sequence from frame 0 to `played` - 1, each frame once and in
// order; silence may come before, after and in at most `pauses` stretches between. Where either
// end is mono, both channels of the recording hold the left one.
testing::AssertionResult HoldsSequence(const Recorder& rec, std::uint64_t played, bool mono,
                                       int pauses) {
  const std::vector<std::int32_t> left = rec.left(), right = rec.right();
  std::uint64_t k = 0;
  int gaps = 0;
  bool inGap = false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i] == 0 && right[i] == 0) {
      inGap = k > 0;
      continue;
    }
    if (inGap && k < played) ++gaps;
    inGap = false;
    const std::int32_t wantRight = mono ? CountValue(k, 0) : CountValue(k, 1);
    if (left[i] != CountValue(k, 0) || right[i] != wantRight) {
      return testing::AssertionFailure()
             << "recorded frame " << i << " is (" << left[i] << ", " << right[i] << "), frame " << k
             << " of the sequence is (" << CountValue(k, 0) << ", " << wantRight
             << "); the recording lost " << rec.lost.load() << " frames";
    }
    ++k;
  }
  if (k != played) {
    return testing::AssertionFailure() << k << " of the " << played << " frames played arrived";
  }
  if (gaps > pauses) return testing::AssertionFailure() << gaps << " silent stretches inside";
  return testing::AssertionSuccess();
}

std::uint64_t CpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000U + static_cast<std::uint64_t>(t.tv_nsec);
}

class JackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(player.state(), SoundBackend::State::kReady)
        << "no JACK server answers (JACK_DEFAULT_SERVER=" << qgetenv("JACK_DEFAULT_SERVER").data()
        << ")";
  }
  JackBackend player;
};

}  // namespace

// One case: what the player plays, what the recorder records, and whether the recorder is the
// player's own client (recording iqtone's own outputs) or a second one.
struct LoopCase {
  Encoding outEncoding;
  int outChannels;
  Encoding inEncoding;
  int inChannels;
  bool sameClient;
};

std::string LoopCaseName(const ::testing::TestParamInfo<LoopCase>& info) {
  static const char* const kNames[] = {"U8", "S16", "S24", "S32", "F32"};
  const LoopCase& c = info.param;
  return std::string(kNames[static_cast<int>(c.outEncoding)]) + "x" +
         std::to_string(c.outChannels) + "To" + kNames[static_cast<int>(c.inEncoding)] + "x" +
         std::to_string(c.inChannels) + (c.sameClient ? "OwnClient" : "SecondClient");
}

class JackLoop : public JackTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(JackLoop, PlaysEveryFrameOnceInOrderThroughAPause) {
  const LoopCase c = GetParam();
  std::unique_ptr<JackBackend> second;
  if (!c.sameClient) second = std::make_unique<JackBackend>();
  JackBackend& recorder = c.sameClient ? player : *second;
  ASSERT_EQ(recorder.state(), SoundBackend::State::kReady);
  // JACK gives a second client of the name the next free one; PipeWire's JACK service keeps it.
  if (jacktest::OnJackd()) {
    EXPECT_NE(recorder.client().name(), c.sameClient ? "" : player.client().name());
  }

  const std::string card = CardClient(player);
  CountingSource source(StreamFormat{kRate, c.outChannels, c.outEncoding});
  Recorder rec(StreamFormat{kRate, c.inChannels, c.inEncoding}, kRate * 4);
  Events outEvents, inEvents;
  const std::unique_ptr<AudioStream> out = player.makeStream(Direction::kOutput);
  const std::unique_ptr<AudioStream> in = recorder.makeStream(Direction::kInput);
  ASSERT_TRUE(out->open(Config(Direction::kOutput, "", c.outEncoding, c.outChannels), &source,
                        outEvents.handler()))
      << out->lastError();
  const std::string own = "jack:" + player.client().name();
  ASSERT_TRUE(in->open(Config(Direction::kInput, own, c.inEncoding, c.inChannels), &rec,
                       inEvents.handler()))
      << in->lastError();
  EXPECT_EQ(in->info().deviceName, own);
  EXPECT_EQ(out->info().deviceName, "jack:" + card);

  in->start();
  RunFor(50);
  out->start();
  ASSERT_TRUE(RunUntil([&] { return source.next.load() >= kRate / 4; }));
  out->pause();
  const std::uint64_t held = source.next.load();
  RunFor(150);
  EXPECT_EQ(source.next.load(), held) << "pulled while paused";
  out->start();
  ASSERT_TRUE(RunUntil([&] { return source.next.load() >= kRate / 2; }));
  // Nothing ran short while the source had frames; only an xrun of the loaded machine (which the
  // recording counts too) may have counted one.
  const std::uint64_t underruns = out->info().underruns;
  if (rec.lost.load() == 0) {
    EXPECT_EQ(underruns, 0u);
  }
  source.limit.store(source.next.load());  // the source runs dry: silence, counted
  ASSERT_TRUE(RunUntil([&] { return out->info().underruns > underruns; }));
  RunFor(50);
  in->pause();
  const std::uint64_t played = source.next.load();
  EXPECT_TRUE(HoldsSequence(rec, played, c.outChannels == 1 || c.inChannels == 1, 1));
  // A cycle the server skips (an xrun of a loaded machine) skips the player and the recorder
  // alike: the sequence holds, and the recording counts that time as lost.
  EXPECT_NE(outEvents.find(StreamEventKind::kRunning), nullptr);
  EXPECT_NE(inEvents.find(StreamEventKind::kRunning), nullptr);
  in->close();
  out->close();
  EXPECT_FALSE(out->isOpen());
}

INSTANTIATE_TEST_SUITE_P(Formats, JackLoop,
                         ::testing::Values(LoopCase{Encoding::kS16, 2, Encoding::kS16, 2, false},
                                           LoopCase{Encoding::kS24, 2, Encoding::kS32, 2, false},
                                           LoopCase{Encoding::kF32, 1, Encoding::kS24, 2, false},
                                           LoopCase{Encoding::kS32, 2, Encoding::kF32, 1, true}),
                         LoopCaseName);

TEST_F(JackTest, ListsClientsAndFollowsTheirChanges) {
  const std::vector<DeviceInfo> outputs = player.devices(Direction::kOutput);
  const std::vector<DeviceInfo> inputs = player.devices(Direction::kInput);
  const std::string card = CardClient(player), recordable = RecordableClient(player);
  const std::optional<DeviceInfo> system = player.findDevice(Direction::kOutput, "jack:" + card);
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(system->description, card + " (JACK)");
  EXPECT_EQ(system->rate, kRate);
  EXPECT_EQ(system->backend, "jack");
  EXPECT_FALSE(system->monitor);
  const std::optional<DeviceInfo> capture =
      player.findDevice(Direction::kInput, recordable + " (JACK)");
  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ(capture->name, "jack:" + recordable);
  if (recordable == "system") {
    EXPECT_FALSE(capture->monitor) << "the card's capture ports record, they do not monitor";
  }
  EXPECT_FALSE(Lists(outputs, "jack:" + player.client().name())) << "would play into itself";

  // A second iqtone client that plays: its outputs are something to record, what it plays.
  JackBackend other;
  ASSERT_EQ(other.state(), SoundBackend::State::kReady);
  QSignalSpy changed(&player, &SoundBackend::changed);
  CountingSource source(StreamFormat{kRate, 2, Encoding::kS16});
  const std::unique_ptr<AudioStream> out = other.makeStream(Direction::kOutput);
  ASSERT_TRUE(out->open(Config(Direction::kOutput, "jack:" + card), &source, nullptr));
  const std::string name = "jack:" + other.client().name();
  ASSERT_TRUE(RunUntil([&] { return Lists(player.devices(Direction::kInput), name); }));
  EXPECT_GE(changed.count(), 1);
  EXPECT_TRUE(player.findDevice(Direction::kInput, name)->monitor);
  out->close();
  EXPECT_TRUE(RunUntil([&] { return !Lists(player.devices(Direction::kInput), name); }));
}

TEST_F(JackTest, RefusesAnotherRateAndSaysJacksRate) {
  for (const Direction direction : {Direction::kOutput, Direction::kInput}) {
    CountingSource source(StreamFormat{44100, 2, Encoding::kS16});
    Recorder rec(StreamFormat{44100, 2, Encoding::kS16}, 16);
    const std::unique_ptr<AudioStream> s = player.makeStream(direction);
    iqtone::audio::StreamCallback* callback =
        direction == Direction::kOutput ? static_cast<iqtone::audio::StreamCallback*>(&source)
                                        : &rec;
    EXPECT_FALSE(s->open(Config(direction, "", Encoding::kS16, 2, 44100), callback, nullptr));
    EXPECT_EQ(s->lastErrorKind(), StreamError::kWrongRate);
    EXPECT_NE(s->lastError().find("JACK runs at 48000 Hz"), std::string::npos) << s->lastError();
    EXPECT_FALSE(s->isOpen());
  }
}

TEST_F(JackTest, ClientThatIsNotThere) {
  CountingSource source(StreamFormat{kRate, 2, Encoding::kS16});
  const std::unique_ptr<AudioStream> out = player.makeStream(Direction::kOutput);
  StreamConfig config = Config(Direction::kOutput, "jack:nosuchclient");
  EXPECT_FALSE(out->open(config, &source, nullptr));
  EXPECT_EQ(out->lastErrorKind(), StreamError::kNoDevice);
  EXPECT_NE(out->lastError().find("\"nosuchclient\""), std::string::npos) << out->lastError();
  // Asked to, it plays on the card's ports instead, and says so.
  config.fallBackToDefault = true;
  ASSERT_TRUE(out->open(config, &source, nullptr)) << out->lastError();
  EXPECT_TRUE(out->info().onDefaultInstead);
  EXPECT_EQ(out->info().deviceName, "jack:" + CardClient(player));
  out->close();
  // A description names it as well as its name.
  Events events;
  ASSERT_TRUE(out->open(Config(Direction::kOutput, CardClient(player) + " (JACK)"), &source,
                        events.handler()));
  EXPECT_FALSE(out->info().onDefaultInstead);
  // Moved while open, by the same rule: the card's ports if asked, else the stream ends.
  out->setDevice("jack:nosuchclient", true);
  EXPECT_TRUE(out->isOpen());
  EXPECT_TRUE(out->info().onDefaultInstead);
  out->setDevice("jack:nosuchclient", false);
  EXPECT_TRUE(RunUntil([&] { return events.find(StreamEventKind::kDeviceGone) != nullptr; }));
  EXPECT_FALSE(out->isOpen());
}

TEST_F(JackTest, RecordingEndsWhenItsClientGoes) {
  JackBackend other;
  CountingSource source(StreamFormat{kRate, 2, Encoding::kS16});
  Recorder rec(StreamFormat{kRate, 2, Encoding::kS16}, kRate);
  const std::unique_ptr<AudioStream> out = other.makeStream(Direction::kOutput);
  ASSERT_TRUE(out->open(Config(Direction::kOutput, ""), &source, nullptr));
  out->start();
  Events events;
  const std::unique_ptr<AudioStream> in = player.makeStream(Direction::kInput);
  ASSERT_TRUE(
      in->open(Config(Direction::kInput, "jack:" + other.client().name()), &rec, events.handler()))
      << in->lastError();
  in->start();
  ASSERT_TRUE(RunUntil([&] { return rec.pushed.load() > 4096; }));
  out->close();
  other.client().disconnect();  // the client itself leaves the graph
  ASSERT_TRUE(RunUntil([&] { return events.find(StreamEventKind::kDeviceGone) != nullptr; }));
  EXPECT_FALSE(in->isOpen());
  EXPECT_EQ(player.state(), SoundBackend::State::kReady);
}

TEST_F(JackTest, CountsTheCyclesTheServerRanWithoutItAsLostFrames) {
  Recorder rec(StreamFormat{kRate, 2, Encoding::kS16}, 16);
  Events events;
  const std::unique_ptr<AudioStream> in = player.makeStream(Direction::kInput);
  ASSERT_TRUE(in->open(Config(Direction::kInput, "jack:" + RecordableClient(player)), &rec,
                       events.handler()));
  in->start();
  ASSERT_TRUE(RunUntil([&] { return rec.pushed.load() > 4096; }));
  rec.stallMs.store(120);  // against the callback's rules: the server runs on without it
  ASSERT_TRUE(RunUntil([&] { return events.frames(StreamEventKind::kDiscontinuity) > 0; }));
  const std::uint64_t pushed = rec.pushed.load();
  ASSERT_TRUE(RunUntil([&] { return rec.pushed.load() > pushed + 4096; })) << "it did not go on";
  in->pause();
  RunFor(150);  // the last loss is reported
  const std::uint64_t lost = in->info().framesLost;
  // The stall took 120 ms of the server's time, less at most a cycle the server waited for it.
  EXPECT_GE(lost, kRate * 120 / 1000 / 2) << "lost frames uncounted";
  EXPECT_LE(lost, static_cast<std::uint64_t>(kRate)) << "more lost than the stall could take";
  EXPECT_EQ(rec.lost.load(), lost) << "the callback was told of other losses than the stream";
  EXPECT_EQ(events.frames(StreamEventKind::kDiscontinuity), lost);

  // An output's stall is a gap in what it plays.
  CountingSource source(StreamFormat{kRate, 2, Encoding::kS16});
  const std::unique_ptr<AudioStream> out = player.makeStream(Direction::kOutput);
  ASSERT_TRUE(out->open(Config(Direction::kOutput, ""), &source, nullptr));
  out->start();
  ASSERT_TRUE(RunUntil([&] { return source.next.load() > 4096; }));
  const std::uint64_t underruns = out->info().underruns;
  source.stallMs.store(120);
  EXPECT_TRUE(RunUntil([&] { return out->info().underruns > underruns; }));
}

TEST_F(JackTest, ServerKilledWhilePlayingAndRecordingThenBack) {
  CountingSource source(StreamFormat{kRate, 2, Encoding::kS16});
  Recorder rec(StreamFormat{kRate, 2, Encoding::kS16}, 16);
  Events outEvents, inEvents;
  const std::unique_ptr<AudioStream> out = player.makeStream(Direction::kOutput);
  const std::unique_ptr<AudioStream> in = player.makeStream(Direction::kInput);
  ASSERT_TRUE(out->open(Config(Direction::kOutput, ""), &source, outEvents.handler()));
  ASSERT_TRUE(in->open(Config(Direction::kInput, "jack:" + RecordableClient(player)), &rec,
                       inEvents.handler()));
  out->start();
  in->start();
  ASSERT_TRUE(RunUntil([&] { return rec.pushed.load() > 4096 && source.next.load() > 4096; }));

  // jackd is killed outright; PipeWire's daemons are stopped by its script.
  if (jacktest::OnJackd()) {
    QFile pidFile(qgetenv("IQTONE_TEST_SERVER_DIR") + "/jackd.pid");
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t server = pidFile.readAll().trimmed().toInt();
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGKILL), 0);
  } else {
    ASSERT_TRUE(ServerCtl("stop"));
  }
  // Each stream ends and says why: the server went away, or (PipeWire's service, whose devices
  // leave before its daemon does) the device did; then the backend finds the server gone.
  const auto ended = [](const Events& e) {
    return e.find(StreamEventKind::kServerLost) || e.find(StreamEventKind::kDeviceGone);
  };
  ASSERT_TRUE(RunUntil(
      [&] {
        return ended(outEvents) && ended(inEvents) && player.state() == SoundBackend::State::kGone;
      },
      15000));
  if (jacktest::OnJackd()) {
    EXPECT_NE(outEvents.find(StreamEventKind::kServerLost), nullptr);
    EXPECT_NE(inEvents.find(StreamEventKind::kServerLost), nullptr);
  }
  EXPECT_FALSE(out->isOpen());
  EXPECT_FALSE(in->isOpen());
  EXPECT_EQ(player.state(), SoundBackend::State::kGone);
  EXPECT_TRUE(player.devices(Direction::kOutput).empty());

  // Gone: an attempt a second, as the supervisor makes them, costs next to nothing.
  const std::uint64_t cpu = CpuNs();
  for (int i = 0; i < 2; ++i) {
    player.reconnect();
    EXPECT_EQ(player.state(), SoundBackend::State::kGone);
    RunFor(500);
  }
  std::printf("CPU while the JACK server is gone: %.2f %% of a core\n",
              static_cast<double>(CpuNs() - cpu) / 1e9 * 100.0);
  EXPECT_FALSE(out->open(Config(Direction::kOutput, ""), &source, nullptr));
  EXPECT_EQ(out->lastErrorKind(), StreamError::kNoServer);

  ASSERT_TRUE(ServerCtl("start"));
  // One attempt once it is back suffices.
  player.reconnect();
  ASSERT_EQ(player.state(), SoundBackend::State::kReady);
  EXPECT_TRUE(player.everReady());
  EXPECT_FALSE(CardClient(player).empty());
  const std::uint64_t before = source.next.load();
  ASSERT_TRUE(out->open(Config(Direction::kOutput, ""), &source, nullptr)) << out->lastError();
  out->start();
  EXPECT_TRUE(RunUntil([&] { return source.next.load() > before + 4096; }));
}
