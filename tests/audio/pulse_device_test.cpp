// The native sound-server device and the supervisor that keeps it playing, against the private
// test server: what its null sinks played, and what happens when the server goes and comes back.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/AudioIO.h"
#include "audio/buffering.h"
#include "audio/playbacksupervisor.h"
#include "audio/pulse/pulsebackend.h"
#include "audio/pulse/pulseoutputstream.h"
#include "audio/soundsystem.h"
#include "audio/waveoutadapter.h"
#include "dsp/dspfil.h"
#include "dsp/synth.h"
#include "sound_test_support.h"
#include "stream_reference.h"
#include "wave_out_notes.h"

namespace {

constexpr int kRate = 48000;

using iqtone::audio::Direction;
using iqtone::audio::SoundBackend;

// The device every test here plays through: the production adapter, made by the engine or the
// supervisor.
WaveOutAdapter* Adapter(TAudioOut* out) { return static_cast<WaveOutAdapter*>(out->device()); }

unsigned long long Underflows(TAudioOut* out) {
  return out->device() != nullptr ? Adapter(out)->info().serverUnderflows : 0;
}

bool ServerReady(const WaveOutAdapter& dev) {
  return dev.system().server()->state() == SoundBackend::State::kReady;
}

// A sound system of the server alone, with no card to fall back on.
std::shared_ptr<iqtone::audio::SoundSystem> ServerOnly() {
  std::vector<std::unique_ptr<SoundBackend>> list;
  list.push_back(std::make_unique<iqtone::audio::PulseBackend>());
  return std::make_shared<iqtone::audio::SoundSystem>(std::move(list));
}

QString SinkInputs() {
  QProcess p;
  p.start("pactl", {"list", "sink-inputs"});
  p.waitForFinished(5000);
  return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// Whether the server still holds a stream of ours. Through posix_spawn (see ChildProcess).
bool OurStreamsOnTheServer() {
  ChildProcess pactl({"pactl", "list", "sink-inputs"});
  return QString::fromStdString(pactl.Output()).contains("application.name = \"iqtone\"");
}

// The server killed under a playing device: every queued buffer comes back once and in order,
// writes are refused with a text that says why, and the device closes.
TEST(PulseDevice, ServerLossGivesEveryBufferBackInOrderAndRefusesWrites) {
  ASSERT_NE(std::getenv("IQTONE_TEST_SERVER_CTL"), nullptr);
  WaveOutAdapter dev(ServerOnly());
  Receiver rx;
  HWAVEOUT handle = 0;
  ASSERT_EQ(dev.open(&handle, WAVE_MAPPER, Stereo16(kRate), &rx), MMSYSERR_NOERROR);
  constexpr int kBuffers = 6;
  std::vector<std::vector<std::uint8_t>> data(kBuffers,
                                              std::vector<std::uint8_t>(4 * 48000, 5));  // 1 s
  std::vector<WAVEHDR> headers(kBuffers);
  for (auto& h : headers) {
    h.lpData = data[static_cast<std::size_t>(&h - headers.data())].data();
    h.dwBufferLength = 4 * 48000;
    ASSERT_EQ(dev.prepare(&h), MMSYSERR_NOERROR);
    ASSERT_EQ(dev.write(&h), MMSYSERR_NOERROR);
  }
  RunFor(300);
  ASSERT_TRUE(ServerCtl("stop"));
  EXPECT_TRUE(RunUntil([&] { return rx.count(MM_WOM_DONE) == kBuffers; }, 5000))
      << rx.count(MM_WOM_DONE) << " of " << kBuffers << " given back";
  EXPECT_EQ(dev.loss(), WaveOutAdapter::Loss::ServerGone);
  EXPECT_EQ(dev.write(&headers[0]), MMSYSERR_NODRIVER);
  EXPECT_EQ(dev.errorText(MMSYSERR_NODRIVER), "The sound server has gone away.");
  EXPECT_EQ(dev.close(), MMSYSERR_NOERROR);
  ASSERT_TRUE(RunUntil([&] { return rx.count(MM_WOM_CLOSE) == 1; }, 2000));
  std::size_t next = 0;
  for (const auto& n : rx.notes) {
    if (n.message != MM_WOM_DONE) continue;
    EXPECT_EQ(n.header, &headers[next]) << "done " << next << " out of order";
    ++next;
  }
  ASSERT_TRUE(ServerCtl("start"));
  // Back on the same socket: the next open plays again.
  dev.system().reconnect();
  ASSERT_TRUE(RunUntil([&] { return ServerReady(dev); }, 5000));
  EXPECT_EQ(dev.open(&handle, WAVE_MAPPER, Stereo16(kRate), &rx), MMSYSERR_NOERROR);
  EXPECT_EQ(dev.close(), MMSYSERR_NOERROR);
}

// What only this device can be asked: a device by its name, and the server's sinks.
TEST(PulseDevice, NamesAMissingDeviceAndListsTheServersSinks) {
  WaveOutAdapter dev(ServerOnly());
  ASSERT_TRUE(dev.system().waitSettled(5000));
  ASSERT_TRUE(ServerReady(dev));
  Receiver rx;
  HWAVEOUT handle = 0;
  dev.setDeviceName("no such sink", false);
  EXPECT_EQ(dev.open(&handle, WAVE_MAPPER, Stereo16(kRate), &rx), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(dev.errorText(MMSYSERR_BADDEVICEID), "The chosen sound output device is not there.");
  // Both test sinks by name, and the second by its description.
  QStringList names;
  for (const auto& d : dev.system().server()->devices(Direction::kOutput)) {
    names << QString::fromStdString(d.name);
  }
  EXPECT_TRUE(names.contains("iqtest"));
  EXPECT_TRUE(names.contains("iqtest2"));
  const auto second = dev.system().findDevice(Direction::kOutput, "iqtone second test sink");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->name, "iqtest2");
  RunFor(50);
  EXPECT_TRUE(rx.notes.empty());
}

TEST(PulseDevice, OpenWithoutAServerFailsAtOnceWithAClearText) {
  const QByteArray saved = qgetenv("PULSE_SERVER");
  qputenv("PULSE_SERVER", "unix:/nonexistent/iqtone-test/native");
  WaveOutAdapter dev(ServerOnly());
  qputenv("PULSE_SERVER", saved);
  ASSERT_TRUE(dev.system().waitSettled(5000));
  EXPECT_EQ(dev.system().server()->state(), SoundBackend::State::kGone);
  Receiver rx;
  HWAVEOUT handle = 0;
  EXPECT_EQ(dev.open(&handle, WAVE_MAPPER, Stereo16(kRate), &rx), MMSYSERR_NODRIVER);
  EXPECT_EQ(dev.errorText(MMSYSERR_NODRIVER), "No sound server could be reached.");
  EXPECT_FALSE(dev.isOpen());
}

// The generator's way of playing, through the default device: START while playing (pause, then
// restart) neither drops nor inserts a frame, a pause holds the stream, STOP silences it.
TEST(PulseDevice, EnginePlaysSampleExactThroughStartWhilePlayingPauseAndStop) {
  const std::vector<Frame> expected = Reference(12 * kRate);
  MonitorRecorder rec;
  ASSERT_NO_FATAL_FAILURE(rec.start());
  TAudioOut* out = nullptr;
  MakeGenerator(&out);
  out->setPaused(true);
  ASSERT_TRUE(out->Start(&out)) << out->LastError().toStdString();
  WaveOutAdapter* device = Adapter(out);
  RunFor(300);
  out->setPaused(false);
  RunFor(1500);
  const QString inputs = SinkInputs();
  EXPECT_TRUE(inputs.contains("application.name = \"iqtone\"")) << inputs.toStdString();
  EXPECT_TRUE(inputs.contains("application.icon_name = \"iqtone\""));
  EXPECT_TRUE(inputs.contains("media.role = \"production\""));
  for (int i = 0; i < 5; ++i) {
    StartLikeTheWindow(out);  // refused while open: only pauses and resumes
    RunFor(150);
  }
  EXPECT_TRUE(out->DeviceOpen());
  RunFor(800);
  out->setPaused(true);
  RunFor(800);
  out->setPaused(false);
  RunFor(1000);
  const unsigned long long underruns = device->info().underruns;
  const unsigned long long underflows = device->info().serverUnderflows;
  out->StopNow();
  EXPECT_FALSE(out->DeviceOpen());
  RunFor(500);
  const std::vector<Frame> recorded = rec.stop();
  delete out;

  // A null sink's monitor may lose the first milliseconds after a stream starts or resumes (the
  // sink rewinds over silence it already rendered, which the monitor cannot take back), so each
  // stretch is located from a little after its first sound.
  const std::size_t s0 = FirstSound(recorded, 0) + kSettle;
  const long e0 = Find(expected, 0, recorded, s0, 480);
  ASSERT_GE(e0, 0) << "the stream is not in the recording";
  EXPECT_LT(e0, static_cast<long>(kSettle + kRate / 50)) << "the start of the stream is missing";
  // Through the five START presses without a break, up to the pause; a gap is allowed only
  // where the server said it ran dry (a machine too busy to feed it in time). A server that
  // loses nothing at the resume (PipeWire) shows the pause as silence followed by the very next
  // frame: half the pause's length tells it from a gap.
  const Followed first =
      Follow(recorded, s0, expected, static_cast<std::size_t>(e0), kRate * 400 / 1000);
  const std::size_t a = first.frames;
  EXPECT_GE(a, static_cast<std::size_t>(2 * kRate))
      << "the stream broke off; underruns: " << underruns << ", server underflows: " << underflows;
  EXPECT_LE(first.gaps, underflows) << "silence inserted where the server had its data";
  const std::size_t end0 = static_cast<std::size_t>(e0) + a;  // where the pause came
  std::size_t r0 = s0;                                        // the recording's frame at the pause
  for (std::size_t k = 0; k < a; ++r0) {
    if (recorded[r0] == expected[static_cast<std::size_t>(e0) + k]) ++k;
  }
  const std::size_t s1 = FirstSound(recorded, r0) + kSettle;
  const long e1 = Find(expected, end0, recorded, s1, 480);
  ASSERT_GE(e1, 0) << "after the pause the stream does not go on";
  EXPECT_LT(static_cast<std::size_t>(e1), end0 + kSettle + kRate / 50) << "frames skipped";
  const Followed second = Follow(recorded, s1, expected, static_cast<std::size_t>(e1));
  EXPECT_GE(second.frames, static_cast<std::size_t>(kRate / 4));
  EXPECT_LE(first.gaps + second.gaps, underflows);
  std::size_t last = recorded.size();
  while (last > 0 && recorded[last - 1].silent()) --last;
  ASSERT_GE(last, 480u);
  const long stopped = Find(expected, static_cast<std::size_t>(e1), recorded, last - 480, 480);
  EXPECT_EQ(stopped, static_cast<long>(e1 + second.frames) - 480)
      << "after the stretch that followed the pause, something else played";
}

// Two hundred START/STOP pairs in quick succession leave nothing behind: the next START plays
// the stream on from where the synthesizer stands, sample for sample, and nothing else.
TEST(PulseDevice, AfterManyFastStartStopPairsTheStreamPlaysOnSampleExact) {
  TAudioOut* out = nullptr;
  MakeGenerator(&out);
  Reference(1);  // tones and filters set, filters run full
  for (int i = 0; i < 200; ++i) {
    StartLikeTheWindow(out);
    QCoreApplication::processEvents();
    out->StopNow();
    QCoreApplication::processEvents();
  }
  EXPECT_FALSE(out->DeviceOpen());
  // The server works through those opens' streams at its own pace (pipewire-pulse takes tens of
  // milliseconds for each); none of them may stay behind.
  EXPECT_TRUE(RunUntil([] { return !OurStreamsOnTheServer(); }, 60000))
      << "streams of closed opens are left on the server";
  const std::vector<Frame> expected = Upcoming(10 * kRate);
  MonitorRecorder rec;
  ASSERT_NO_FATAL_FAILURE(rec.start());
  const std::size_t before = rec.frames();
  StartLikeTheWindow(out);
  ASSERT_TRUE(out->DeviceOpen()) << out->LastError().toStdString();
  // How soon a new stream is heard is the server's matter; from then on it plays for a while.
  ASSERT_TRUE(RunUntil([&] { return !AllSilent(rec.sofar(), before, SIZE_MAX); }, 30000))
      << "nothing played";
  RunFor(2000);
  const unsigned long long underflows = Underflows(out);
  out->StopNow();
  RunFor(300);
  const std::vector<Frame> recorded = rec.stop();
  delete out;

  const std::size_t s0 = FirstSound(recorded, 0) + kSettle;
  ASSERT_LT(s0 + 480, recorded.size()) << "nothing played";
  const long e0 = Find(expected, 0, recorded, s0, 480);
  ASSERT_GE(e0, 0) << "what plays is not the stream";
  EXPECT_LT(e0, static_cast<long>(kSettle + kRate / 50)) << "the start of the stream is missing";
  const Followed f = Follow(recorded, s0, expected, static_cast<std::size_t>(e0));
  EXPECT_GE(f.frames, static_cast<std::size_t>(kRate));
  EXPECT_LE(f.gaps, underflows) << "silence inserted where the server had its data";
  std::size_t last = recorded.size();
  while (last > 0 && recorded[last - 1].silent()) --last;
  EXPECT_EQ(Find(expected, 0, recorded, last - 480, 480), static_cast<long>(e0 + f.frames) - 480)
      << "something other than the stream played";
}

// The server killed while playing and started again on the same socket: the engine ends up
// closed meanwhile, and the supervisor brings the same stream back without anything pressed.
TEST(PulseDevice, SupervisorBringsTheContinuedStreamBackAfterTheServerReturns) {
  ASSERT_NE(std::getenv("IQTONE_TEST_SERVER_CTL"), nullptr);
  const std::vector<Frame> expected = Reference(30 * kRate);
  TAudioOut* out = nullptr;
  MakeGenerator(&out);
  PlaybackSupervisor supervisor(&out, QString());
  QStringList statuses;
  QObject::connect(&supervisor, &PlaybackSupervisor::statusChanged,
                   [&](const QString& s) { statuses << s; });
  StartLikeTheWindow(out);
  ASSERT_TRUE(out->DeviceOpen()) << out->LastError().toStdString();
  RunFor(1000);

  ASSERT_TRUE(ServerCtl("stop"));
  ASSERT_TRUE(RunUntil([&] { return !out->DeviceOpen(); }, 5000)) << "stuck open";
  EXPECT_EQ(out->QueuedCount(), 0);
  ASSERT_TRUE(RunUntil([&] { return supervisor.status() == "No sound server — retrying"; }, 3000))
      << supervisor.status().toStdString();
  RunFor(1500);
  EXPECT_FALSE(out->DeviceOpen());

  ASSERT_TRUE(ServerCtl("start"));
  MonitorRecorder rec;
  ASSERT_NO_FATAL_FAILURE(rec.start());
  EXPECT_TRUE(RunUntil([&] { return out->DeviceOpen(); }, 3000)) << "not back";
  EXPECT_TRUE(RunUntil([&] { return supervisor.status().isEmpty(); }, 2000));
  RunFor(2000);
  const std::vector<Frame> recorded = rec.stop();
  const unsigned long long underflows = Underflows(out);
  delete out;
  out = nullptr;

  // The first sound after the return is somewhere further on in the same stream, and from there
  // it runs on sample for sample.
  // A server that has just started settles its own timing first (its sink rewinds, its threads
  // warm up): the comparison begins a little later than after an ordinary start.
  const std::size_t sound = FirstSound(recorded, 0);
  ASSERT_LT(sound + 3 * kSettle + 480, recorded.size()) << "no sound after the return";
  // On a loaded machine the fresh server's first moments may hold a gap; a few tries later on.
  std::size_t first = sound + 3 * kSettle;
  long at = Find(expected, 0, recorded, first, 480);
  for (int i = 0; i < 4 && at < 0; ++i) {
    first += kSettle;
    at = Find(expected, 0, recorded, first, 480);
  }
  ASSERT_GE(at, 0) << "what plays after the return is not the continued stream; server "
                   << "underflows: " << underflows << "; first sound at frame " << sound << " of "
                   << recorded.size();
  const Followed f = Follow(recorded, first, expected, static_cast<std::size_t>(at));
  EXPECT_GE(f.frames, static_cast<std::size_t>(kRate))
      << "the continued stream broke off; server underflows: " << underflows;
  EXPECT_LE(f.gaps, underflows) << "silence inserted where the server had its data";
  EXPECT_TRUE(statuses.contains("No sound server — retrying"));
}

// A device picked while playing takes the sound over at once, and the stream goes on there.
TEST(PulseDevice, ChoosingTheOtherDeviceMovesTheContinuedStreamThere) {
  const std::vector<Frame> expected = Reference(20 * kRate);
  MonitorRecorder first;
  ASSERT_NO_FATAL_FAILURE(first.start("iqtest.monitor"));
  MonitorRecorder second;
  ASSERT_NO_FATAL_FAILURE(second.start("iqtest2.monitor"));
  TAudioOut* out = nullptr;
  MakeGenerator(&out);
  PlaybackSupervisor supervisor(&out, QString());
  StartLikeTheWindow(out);
  ASSERT_TRUE(out->DeviceOpen()) << out->LastError().toStdString();
  RunFor(1500);
  const std::vector<iqtone::audio::DeviceInfo> devices = supervisor.outputDevices();
  ASSERT_GE(devices.size(), 3);
  EXPECT_EQ(devices.front().description, "System default");
  EXPECT_TRUE(std::any_of(devices.begin(), devices.end(), [](const auto& d) {
    return d.name == "iqtest2" && d.description == "iqtone second test sink";
  }));
  supervisor.chooseOutputDevice("iqtest2");
  RunFor(1500);
  EXPECT_TRUE(supervisor.status().isEmpty()) << supervisor.status().toStdString();
  const unsigned long long underflows = Underflows(out);
  out->StopNow();
  RunFor(300);
  const std::vector<Frame> one = first.stop();
  const std::vector<Frame> two = second.stop();
  delete out;

  // The first device plays the stream up to the move and nothing after it: where its sound
  // ends is a place in the stream.
  std::size_t last = one.size();
  while (last > 0 && one[last - 1].silent()) --last;
  ASSERT_GT(last, 480u + kSettle) << "the first device played nothing";
  const long end = Find(expected, 0, one, last - 480, 480);
  ASSERT_GE(end, 0) << "the first device's last sound is not the stream";
  const std::size_t n = static_cast<std::size_t>(end) + 480;
  // The second one goes on from about there (what the first still held on the server, at most
  // its queue, is skipped), and plays it on sample for sample.
  const std::size_t t0 = FirstSound(two, 0) + kSettle;
  ASSERT_LT(t0 + 480, two.size()) << "the second device played nothing";
  const long at = Find(expected, n, two, t0, 480);
  ASSERT_GE(at, 0) << "the other device does not continue the stream";
  const std::size_t held = iqtone::audio::kServerTargetLatencyMs * kRate / 1000;
  EXPECT_LT(static_cast<std::size_t>(at), n + kSettle + held + kRate / 10)
      << "more than the first device's queue was skipped";
  const Followed f = Follow(two, t0, expected, static_cast<std::size_t>(at));
  EXPECT_GE(f.frames, static_cast<std::size_t>(kRate));
  EXPECT_LE(f.gaps, underflows) << "silence inserted where the server had its data";
}

}  // namespace

// What the server really runs the stream at is read back from it: a stream made at another rate
// than the sink's is resampled, which the stream reports once and the status line says; at the
// sink's own rate nothing is said.
TEST(PulseDevice, TheServersRateIsReadBackAndAResampledStreamIsSaid) {
  struct Case {
    std::int32_t rate;
    bool reported;
    const char* status;
  };
  const Case cases[] = {{96000, true, "The server resamples 96000 to 48000 Hz"},
                        {44100, true, "The server resamples 44100 to 48000 Hz"},
                        {48000, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    TAudioOut* out = nullptr;
    MakeGenerator(&out);
    out->setFrameRate(c.rate);
    auto stream = std::make_unique<WaveOutAdapter>();
    WaveOutAdapter* device = stream.get();
    const iqtone::audio::AudioStream& s = stream->stream();
    out->setDevice(std::move(stream));
    PlaybackSupervisor supervisor(&out, device, QString());
    StartLikeTheWindow(out);
    ASSERT_TRUE(out->DeviceOpen()) << out->LastError().toStdString();
    ASSERT_TRUE(RunUntil([&] { return s.info().serverRate != 0; }, 5000));
    EXPECT_EQ(s.info().serverRate, 48000) << "the test sinks run at 48000";
    // The supervisor looks once a second.
    RunFor(1500);
    EXPECT_EQ(supervisor.status().toStdString(), c.status);
    // What STOP does.
    out->StopNow();
    supervisor.stopped();
    EXPECT_TRUE(supervisor.status().isEmpty()) << "said after the stream is gone";
    delete out;
  }
}

// The output stream on its own, through the contract: the data it pulls reaches the server, and
// a rate the sink does not run at comes back as one kRateDiffers with the sink's rate.
TEST(PulseDevice, TheNativeStreamReportsTheRateItIsResampledTo) {
  struct Counting : iqtone::audio::StreamCallback {
    std::atomic<std::size_t> frames{0};
    std::size_t pull(std::uint8_t* out, std::size_t n) noexcept override {
      std::memset(out, 0, n * 4);
      frames.fetch_add(n);
      return n;
    }
  } source;
  std::vector<iqtone::audio::StreamEvent> events;
  PulseOutputStream stream;
  ASSERT_TRUE(stream.connection()->waitSettled(5000));
  iqtone::audio::StreamConfig config;
  config.format.rate = 96000;
  ASSERT_TRUE(stream.open(config, &source, [&](const auto& e) { events.push_back(e); }))
      << stream.lastError();
  stream.start();
  EXPECT_TRUE(RunUntil([&] { return source.frames.load() >= 96000 / 2; }, 5000));
  EXPECT_TRUE(RunUntil([&] { return !events.empty(); }, 3000));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, iqtone::audio::StreamEventKind::kRateDiffers);
  EXPECT_EQ(events[0].serverRate, 48000);
  stream.close();
  EXPECT_FALSE(stream.isOpen());
  EXPECT_EQ(stream.info().serverRate, 0);
}
