// The classic wave-out device on an output stream, against the scripted stream: the test pulls
// the frames as a device would and checks what came out and what went back to the engine.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "audio/AudioIO.h"
#include "audio/directsource.h"
#include "audio/scripted/scriptedbackend.h"
#include "audio/scripted/scriptedstream.h"
#include "audio/soundsystem.h"
#include "audio/waveoutadapter.h"
#include "test_support.h"
#include "wave_out_notes.h"

namespace {

using iqtone::audio::StreamError;
using iqtone::audio::StreamEventKind;

// The adapter as the program makes it, on a sound system whose one backend is scripted; *stream
// is the stream its opens go to, ready to be scripted before the first.
std::unique_ptr<WaveOutAdapter> AdapterOn(ScriptedStream** stream) {
  auto backend = std::make_unique<iqtone::audio::ScriptedBackend>();
  *stream = backend->prepareStream(iqtone::audio::Direction::kOutput);
  std::vector<std::unique_ptr<iqtone::audio::SoundBackend>> list;
  list.push_back(std::move(backend));
  return std::make_unique<WaveOutAdapter>(
      std::make_shared<iqtone::audio::SoundSystem>(std::move(list)));
}

// Lets the event loop run until done() holds (the adapter's wake-up is an eventfd, so the loop
// must poll, not only deliver posted events).
template <typename F>
bool Settle(F done, int timeoutMs = 2000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  QCoreApplication::processEvents();
  return true;
}

// Buffers of 16-bit stereo whose bytes count on from one buffer to the next.
struct Buffers {
  explicit Buffers(const std::vector<std::uint32_t>& lengths) {
    std::uint8_t next = 0;
    for (std::uint32_t n : lengths) {
      data.emplace_back(n);
      for (auto& b : data.back()) b = next++;
    }
    headers.resize(lengths.size());
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      headers[i].lpData = data[i].data();
      headers[i].dwBufferLength = lengths[i];
    }
  }
  // What a device plays of them: each without its trailing partial frame.
  std::vector<std::uint8_t> playable(std::size_t frameBytes = 4) const {
    std::vector<std::uint8_t> all;
    for (const auto& d : data) {
      all.insert(all.end(), d.begin(), d.end() - static_cast<long>(d.size() % frameBytes));
    }
    return all;
  }
  std::vector<std::vector<std::uint8_t>> data;
  std::vector<WAVEHDR> headers;
};

class Adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = AdapterOn(&stream);
    st = stream->state();
  }
  void Open() {
    ASSERT_EQ(dev->open(&handle, WAVE_MAPPER, Stereo16(48000), &rx), MMSYSERR_NOERROR);
  }
  void WriteAll(Buffers& b) {
    for (auto& h : b.headers) {
      ASSERT_EQ(dev->prepare(&h), MMSYSERR_NOERROR);
      ASSERT_EQ(dev->write(&h), MMSYSERR_NOERROR);
    }
  }
  // The headers given back, in order.
  std::vector<WAVEHDR*> Done() const {
    std::vector<WAVEHDR*> done;
    for (const auto& n : rx.notes) {
      if (n.message == MM_WOM_DONE) done.push_back(n.header);
    }
    return done;
  }
  static std::vector<WAVEHDR*> All(Buffers& b) {
    std::vector<WAVEHDR*> all;
    for (auto& h : b.headers) all.push_back(&h);
    return all;
  }
  bool Logged(const std::string& line) const {
    return std::find(st->log.begin(), st->log.end(), line) != st->log.end();
  }

  ScriptedStream* stream = nullptr;
  std::shared_ptr<ScriptedStream::State> st;
  std::unique_ptr<WaveOutAdapter> dev;
  Receiver rx;
  HWAVEOUT handle = 0;
};

TEST_F(Adapter, PullsTheBuffersInOrderAcrossTheirEdgesAndGivesEachBackOnce) {
  Open();
  EXPECT_EQ(st->config.format.rate, 48000);
  EXPECT_EQ(st->config.format.channels, 2);
  EXPECT_EQ(st->config.format.encoding, iqtone::audio::Encoding::kS16);
  // An empty buffer and one ending in a partial frame come back like any other.
  Buffers b({400, 0, 4 * 37 + 3, 1000});
  WriteAll(b);
  std::size_t pulled = 0;
  for (std::size_t chunk : {7u, 1u, 64u, 13u, 500u}) pulled += stream->play(chunk);
  const std::vector<std::uint8_t> expected = b.playable();
  EXPECT_EQ(pulled * 4, expected.size());
  EXPECT_EQ(st->played, expected);
  EXPECT_EQ(st->underruns, 1u) << "the last pull asked for more than there was";
  ASSERT_TRUE(Settle([&] { return Done().size() == b.headers.size(); }));
  EXPECT_EQ(Done(), All(b));
  for (const auto& h : b.headers) {
    EXPECT_TRUE(h.dwFlags & WHDR_DONE);
    EXPECT_FALSE(h.dwFlags & WHDR_INQUEUE);
  }
  for (const auto& n : rx.notes) EXPECT_EQ(n.handle, handle);
  EXPECT_EQ(dev->close(), MMSYSERR_NOERROR);
  EXPECT_TRUE(Logged("close"));
}

TEST_F(Adapter, TheStreamRunsOnlyWithSomethingWrittenAndNotPausedAndGoesOnWhereItStopped) {
  Open();
  EXPECT_EQ(stream->play(100), 0u);
  EXPECT_FALSE(Logged("start")) << "nothing written yet: nothing to play, no underrun";
  Buffers b({4000});
  ASSERT_EQ(dev->pause(), MMSYSERR_NOERROR);
  WriteAll(b);
  EXPECT_FALSE(st->running) << "started while paused";
  ASSERT_EQ(dev->restart(), MMSYSERR_NOERROR);
  EXPECT_EQ(stream->play(100), 100u);
  ASSERT_EQ(dev->pause(), MMSYSERR_NOERROR);
  EXPECT_EQ(stream->play(100), 0u);
  ASSERT_EQ(dev->restart(), MMSYSERR_NOERROR);
  EXPECT_EQ(stream->play(900), 900u);
  EXPECT_EQ(st->played, b.playable()) << "a pause lost or repeated frames";
  EXPECT_EQ(st->underruns, 0u);
}

// A stream that left a request open for want of frames hears of each buffer written while it
// plays; the first write starts it instead, and a paused one is not asked to pull.
TEST_F(Adapter, EachWriteWhilePlayingTellsTheStreamFramesAreReady) {
  Open();
  const auto told = [&] { return std::count(st->log.begin(), st->log.end(), "data ready"); };
  Buffers b({400, 400, 400});
  WriteAll(b);
  EXPECT_EQ(std::count(st->log.begin(), st->log.end(), "start"), 1);
  EXPECT_EQ(told(), 2) << "the second and third writes";
  ASSERT_EQ(dev->pause(), MMSYSERR_NOERROR);
  Buffers held({400});
  WriteAll(held);
  EXPECT_EQ(told(), 2) << "told while paused";
  ASSERT_EQ(dev->restart(), MMSYSERR_NOERROR);
  Buffers again({400});
  WriteAll(again);
  EXPECT_EQ(told(), 3);
  EXPECT_EQ(stream->play(400), 400u);
}

TEST_F(Adapter, ResetHoldsAndFlushesTheStreamAndGivesEverythingBackInOrder) {
  Open();
  Buffers b({400, 400, 400, 400});
  WriteAll(b);
  stream->play(150);  // the first finished, the second begun
  ASSERT_EQ(dev->reset(), MMSYSERR_NOERROR);
  EXPECT_FALSE(st->running);
  EXPECT_TRUE(Logged("flush"));
  ASSERT_TRUE(Settle([&] { return Done().size() == 4; }));
  EXPECT_EQ(Done(), All(b));
  EXPECT_EQ(stream->play(100), 0u);
  EXPECT_EQ(st->underruns, 0u) << "an empty queue after a reset is no underrun";
  // Written again, it plays again from the new buffer's start.
  Buffers again({40});
  WriteAll(again);
  EXPECT_EQ(stream->play(10), 10u);
  ASSERT_TRUE(Settle([&] { return Done().size() == 5; }));
  EXPECT_EQ(dev->close(), MMSYSERR_NOERROR);
}

TEST_F(Adapter, CloseWaitsForTheQueueAndTheHeadersFollowTheRules) {
  Open();
  HWAVEOUT other = 0;
  EXPECT_EQ(dev->open(&other, WAVE_MAPPER, Stereo16(48000), &rx), MMSYSERR_ALLOCATED);
  Buffers b({40});
  EXPECT_EQ(dev->write(&b.headers[0]), WAVERR_UNPREPARED);
  WriteAll(b);
  EXPECT_EQ(dev->write(&b.headers[0]), WAVERR_STILLPLAYING);
  EXPECT_EQ(dev->unprepare(&b.headers[0]), WAVERR_STILLPLAYING);
  EXPECT_EQ(dev->close(), WAVERR_STILLPLAYING);
  stream->play(10);
  EXPECT_EQ(dev->close(), MMSYSERR_NOERROR) << "the finished buffer was not taken back";
  EXPECT_EQ(dev->pause(), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(dev->write(&b.headers[0]), MMSYSERR_INVALHANDLE);
  ASSERT_TRUE(Settle([&] { return rx.count(MM_WOM_CLOSE) == 1; }));
  EXPECT_EQ(rx.notes.front().message, MM_WOM_OPEN);
}

struct EndCase {
  StreamEventKind why;
  WaveOutAdapter::Loss loss;
  MMRESULT code;
};

class AdapterEnd : public Adapter, public ::testing::WithParamInterface<EndCase> {};

TEST_P(AdapterEnd, AnEndedStreamHasTheQueueBackInOrderAndTheWritesRefused) {
  const EndCase& c = GetParam();
  Open();
  Buffers b({400, 400, 400});
  WriteAll(b);
  stream->play(150);
  stream->end(c.why, StreamError::kNoDevice);
  ASSERT_TRUE(Settle([&] { return Done().size() == 3; }));
  EXPECT_EQ(Done(), All(b));
  EXPECT_EQ(dev->loss(), c.loss);
  EXPECT_EQ(dev->write(&b.headers[0]), c.code);
  EXPECT_EQ(dev->close(), MMSYSERR_NOERROR);
  // The next open starts afresh.
  Open();
  EXPECT_EQ(dev->loss(), WaveOutAdapter::Loss::None);
  WriteAll(b);
  EXPECT_EQ(dev->close(), WAVERR_STILLPLAYING);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AdapterEnd,
    ::testing::Values(
        EndCase{StreamEventKind::kServerLost, WaveOutAdapter::Loss::ServerGone, MMSYSERR_NODRIVER},
        EndCase{StreamEventKind::kDeviceGone, WaveOutAdapter::Loss::DeviceGone,
                MMSYSERR_BADDEVICEID},
        EndCase{StreamEventKind::kFailed, WaveOutAdapter::Loss::Failed, MMSYSERR_BADDEVICEID}));

TEST_F(Adapter, AFailedOpenAnswersWithTheCodeOfItsKind) {
  const std::vector<std::pair<StreamError, MMRESULT>> cases = {
      {StreamError::kNoServer, MMSYSERR_NODRIVER}, {StreamError::kNoDevice, MMSYSERR_BADDEVICEID},
      {StreamError::kBadFormat, WAVERR_BADFORMAT}, {StreamError::kBusy, MMSYSERR_ALLOCATED},
      {StreamError::kNoMemory, MMSYSERR_NOMEM},    {StreamError::kOther, MMSYSERR_ERROR}};
  for (const auto& [error, code] : cases) {
    stream->failNextOpen(error);
    EXPECT_EQ(dev->open(&handle, WAVE_MAPPER, Stereo16(48000), &rx), code);
    EXPECT_FALSE(dev->isOpen());
  }
  WAVEFORMATEX f = Stereo16(48000);
  f.wBitsPerSample = 12;
  EXPECT_EQ(dev->open(&handle, WAVE_MAPPER, f, &rx), WAVERR_BADFORMAT);
  EXPECT_EQ(dev->open(&handle, 3, Stereo16(48000), &rx), MMSYSERR_BADDEVICEID);
  QCoreApplication::processEvents();
  EXPECT_TRUE(rx.notes.empty());
}

TEST_F(Adapter, TheDeviceChosenGoesToTheOpenAndMovesAnOpenStream) {
  dev->setDeviceName("first", true);
  Open();
  EXPECT_EQ(st->config.device, "first");
  EXPECT_TRUE(st->config.fallBackToDefault);
  dev->setDeviceName("second", false);
  EXPECT_TRUE(Logged("device second"));
}

// The classic engine on the adapter: its four buffers refilled as the stream pulls them, the
// bytes arriving in the order the fill handler made them, through a pause and a STOP.
TEST(AdapterEngine, TheEnginesStreamArrivesWholeThroughPauseAndStop) {
  ScriptedStream* stream = nullptr;
  std::unique_ptr<WaveOutAdapter> made = AdapterOn(&stream);
  const std::shared_ptr<ScriptedStream::State> st = stream->state();
  TAudioOut* out = new TAudioOut(nullptr);
  out->setDevice(std::move(made));
  out->setBufferSize(22000);
  out->setFrameRate(48000);
  out->setStereo(true);
  CountingSource src;
  out->setOnFillBuffer([&](std::uint8_t* b, std::int32_t& s) { return src.fill(b, s); });
  out->setPaused(true);
  ASSERT_TRUE(out->Start(&out));
  out->setPaused(false);
  std::size_t pulled = 0;
  for (int i = 0; i < 40; ++i) {
    pulled += stream->play(1000);
    // Each buffer the stream finished is back in the engine and refilled before the next pull.
    const auto finished = static_cast<std::int32_t>(pulled / 5500);
    ASSERT_TRUE(Settle([&] { return out->DoneCount() == finished; })) << "after " << pulled;
    if (i == 20) {
      out->setPaused(true);
      EXPECT_EQ(stream->play(1000), 0u);
      out->setPaused(false);
    }
  }
  EXPECT_EQ(st->underruns, 0u);
  out->StopNow();
  EXPECT_FALSE(out->DeviceOpen());
  EXPECT_FALSE(st->open);
  ASSERT_EQ(st->played.size(), 40u * 4000u);
  const QByteArray played(reinterpret_cast<const char*>(st->played.data()),
                          static_cast<qsizetype>(st->played.size()));
  EXPECT_EQ(FirstBreak({played}), -1);
  delete out;
}

// --- a stream made on the audio thread in place of the buffers ---------------------------------

// A source whose own samples are all 0x5A5A and whose hand-overs take kFade frames; it keeps the
// queue's frames it was given to fade with.
class ProbeSource : public iqtone::audio::DirectSource {
 public:
  static constexpr std::size_t kFade = 8;
  void takeOver(bool fromQueue) noexcept override {
    takeOvers.push_back(fromQueue);
    fadeLeft_ = fromQueue ? kFade : 0;
    out_ = false;
  }
  void handBack() noexcept override {
    ++handBacks;
    fadeLeft_ = kFade;
    out_ = true;
  }
  bool needsQueue() const noexcept override { return fadeLeft_ > 0; }
  bool done() const noexcept override { return out_ && fadeLeft_ == 0; }
  void pull(std::uint8_t* out, std::size_t frames) noexcept override {
    const std::size_t n = std::min(frames, fadeLeft_);
    queueSeen.insert(queueSeen.end(), out, out + 4 * n);
    // Handing back, only the fade is its own; the rest is the queue's.
    std::fill(out, out + 4 * (out_ ? n : frames), std::uint8_t{0x5A});
    fadeLeft_ -= n;
  }
  std::vector<bool> takeOvers;
  int handBacks = 0;
  std::vector<std::uint8_t> queueSeen;

 private:
  std::size_t fadeLeft_ = 0;
  bool out_ = false;
};

// The bytes played from `from` on.
std::vector<std::uint8_t> PlayedFrom(const ScriptedStream::State& st, std::size_t from) {
  return {st.played.begin() + static_cast<long>(from), st.played.end()};
}

TEST_F(Adapter, ADirectSourceTakesOverFromTheQueueAndTheBuffersKeepTheirPace) {
  ProbeSource probe;
  Open();
  Buffers b({400, 400, 400, 400});
  WriteAll(b);
  ASSERT_EQ(stream->play(50), 50u);
  EXPECT_FALSE(dev->directSourceBusy());
  dev->setDirectSource(&probe);
  EXPECT_TRUE(dev->directSourceBusy());
  ASSERT_EQ(stream->play(350), 350u);
  ASSERT_EQ(probe.takeOvers, std::vector<bool>{true});
  // The fade was given the very frames the queue would have played next.
  const std::vector<std::uint8_t> all = b.playable();
  EXPECT_EQ(probe.queueSeen, std::vector<std::uint8_t>(all.begin() + 200,
                                                       all.begin() + 200 + 4 * ProbeSource::kFade));
  EXPECT_EQ(PlayedFrom(*st, 200), std::vector<std::uint8_t>(350 * 4, 0x5A));
  // Each buffer came back when its frames would have been played.
  ASSERT_TRUE(Settle([&] { return Done().size() == 4; }));
  EXPECT_EQ(Done(), All(b));
  // The queue run dry (a GUI thread held up) is no gap: the source goes on.
  EXPECT_EQ(stream->play(1000), 1000u);
  EXPECT_EQ(st->underruns, 0u);
  EXPECT_EQ(PlayedFrom(*st, 200), std::vector<std::uint8_t>(1350 * 4, 0x5A));
  dev->setDirectSource(nullptr);
  EXPECT_EQ(dev->close(), MMSYSERR_NOERROR);
}

TEST_F(Adapter, HandedBackTheQueuePlaysOnlyWhatWasWrittenAfterAndFromItsFirstFrame) {
  ProbeSource probe;
  dev->setDirectSource(&probe);
  Open();
  // Written while the source plays: never heard.
  Buffers stale({400});
  WriteAll(stale);
  ASSERT_EQ(stream->play(60), 60u);
  EXPECT_EQ(probe.takeOvers, std::vector<bool>{false}) << "a fresh open fades in from silence";
  EXPECT_TRUE(probe.queueSeen.empty());
  dev->setDirectSource(nullptr);
  Buffers live({200, 200});
  for (auto& d : live.data) std::fill(d.begin(), d.end(), std::uint8_t{0x11});
  live.data[1][0] = 0x22;
  WriteAll(live);
  EXPECT_TRUE(dev->directSourceBusy());
  // The rest of the stale buffer goes by at the source's pace; the hand-back starts at the live
  // buffer's first frame.
  ASSERT_EQ(stream->play(40), 40u);
  EXPECT_EQ(probe.handBacks, 0);
  const std::size_t from = st->played.size();
  ASSERT_EQ(stream->play(100), 100u);
  EXPECT_EQ(probe.handBacks, 1);
  EXPECT_FALSE(dev->directSourceBusy());
  const std::vector<std::uint8_t> all = live.playable();
  EXPECT_EQ(probe.queueSeen,
            std::vector<std::uint8_t>(all.begin(), all.begin() + 4 * ProbeSource::kFade));
  std::vector<std::uint8_t> expected = all;
  std::fill(expected.begin(), expected.begin() + 4 * ProbeSource::kFade, std::uint8_t{0x5A});
  EXPECT_EQ(PlayedFrom(*st, from), expected);
  ASSERT_TRUE(Settle([&] { return Done().size() == 3; }));
  EXPECT_EQ(Done(), (std::vector<WAVEHDR*>{&stale.headers[0], &live.headers[0], &live.headers[1]}));
  EXPECT_EQ(stream->play(10), 0u) << "back on the queue, which is empty";
  EXPECT_EQ(dev->close(), MMSYSERR_NOERROR);
}

}  // namespace
