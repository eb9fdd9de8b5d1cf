// The playback queue through the production adapter over a scripted stream: open and pre-fill,
// refills driven by done notifications, pause, the two ways to stop, declining handlers, device
// failures, and the component's life.
#include <gtest/gtest.h>

#include <QPointer>
#include <memory>
#include <string>

#include "audio/AudioIO.h"
#include "faultywaveout.h"
#include "test_support.h"

namespace {

using Op = FaultyWaveOut::Op;

class Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dev = std::make_unique<FaultyWaveOut>();
    sw = dev.get();
    st = dev->state();
    out = new TAudioOut(nullptr);
    out->setDevice(std::move(dev));
    // The generator's settings.
    out->setBufferSize(22000);
    out->setFrameRate(48000);
    out->setStereo(true);
  }
  void TearDown() override { delete out; }

  void UseCountingSource() {
    out->setOnFillBuffer([this](std::uint8_t* b, std::int32_t& s) { return src.fill(b, s); });
  }
  int Count(const QString& line) const { return static_cast<int>(st->log.count(line)); }
  // Finishes the oldest buffer and lets the engine handle its notification.
  void PlayOne() {
    ASSERT_TRUE(sw->completeNext());
    Deliver();
  }

  TAudioOut* out = nullptr;
  FaultyWaveOut* sw = nullptr;
  std::shared_ptr<FaultyWaveOut::State> st;
  CountingSource src;
};

TEST_F(Playback, KeepsFourQueuedAndRefillsRoundRobinWithoutABreak) {
  std::vector<std::int32_t> queuedInside;
  out->setOnFillBuffer([this, &queuedInside](std::uint8_t* b, std::int32_t& s) {
    queuedInside.push_back(out->QueuedCount());
    return src.fill(b, s);
  });
  ASSERT_TRUE(out->Start(&out));
  EXPECT_TRUE(out->DeviceOpen());
  EXPECT_TRUE(out->Playing());
  EXPECT_EQ(out->QueuedCount(), 4);
  EXPECT_EQ(out->FilledCount(), 4);
  EXPECT_EQ(out->DoneCount(), 0);
  EXPECT_EQ(sw->queued(), 4);
  EXPECT_EQ(st->format.nChannels, 2);
  EXPECT_EQ(st->format.nSamplesPerSec, 48000u);
  EXPECT_EQ(st->format.wBitsPerSample, 16);
  EXPECT_EQ(st->format.nBlockAlign, 4);
  EXPECT_EQ(st->deviceId, WAVE_MAPPER);
  // The adapter opened its stream in that format.
  const iqtone::audio::StreamFormat& opened = sw->stream().state()->config.format;
  EXPECT_EQ(opened.rate, 48000);
  EXPECT_EQ(opened.channels, 2);
  EXPECT_EQ(opened.encoding, iqtone::audio::Encoding::kS16);
  queuedInside.clear();

  for (int k = 1; k <= 10; ++k) {
    PlayOne();
    EXPECT_EQ(out->QueuedCount(), 4) << "after done " << k;
    EXPECT_EQ(out->DoneCount(), k);
    EXPECT_EQ(out->FilledCount(), 4 + k);
    EXPECT_EQ(sw->queued(), 4);
  }
  EXPECT_EQ(queuedInside, std::vector<std::int32_t>(10, 3));  // inside each done, before refill
  ASSERT_EQ(st->writtenHeaders.size(), 14u);
  for (std::size_t k = 0; k < 14; ++k) {
    EXPECT_EQ(st->writtenHeaders[k], out->Header(static_cast<int>(k % 4))) << "write " << k;
    EXPECT_EQ(st->written[k].size(), 22000);
  }
  EXPECT_EQ(FirstBreak(st->written), -1);
  EXPECT_EQ(FirstBreak(st->played), -1);
  EXPECT_EQ(st->played.size(), 10u);
}

TEST_F(Playback, StartWhileOpenFailsAndChangesNothing) {
  UseCountingSource();
  ASSERT_TRUE(out->Start(&out));
  PlayOne();
  const QStringList log = st->log;
  const int calls = src.calls;
  EXPECT_FALSE(out->Start(&out));
  EXPECT_EQ(out->LastError(), "Wave output device is already open");
  EXPECT_EQ(st->log, log);
  EXPECT_EQ(src.calls, calls);
  EXPECT_TRUE(out->DeviceOpen());
  EXPECT_TRUE(out->Playing());
  EXPECT_EQ(out->QueuedCount(), 4);
  EXPECT_EQ(out->DoneCount(), 1);
  EXPECT_EQ(out->NextSlot(), 1);
  PlayOne();  // and it goes on playing
  EXPECT_EQ(FirstBreak(st->written), -1);
}

TEST_F(Playback, WithoutFillHandlerTheOpenIsUndone) {
  EXPECT_FALSE(out->Start(&out));
  EXPECT_EQ(out->LastError(), "There must be at least one filled buffer");
  EXPECT_FALSE(out->DeviceOpen());
  EXPECT_FALSE(out->Playing());
  EXPECT_FALSE(sw->isOpen());
  EXPECT_TRUE(st->written.empty());
  EXPECT_EQ(Count("prepare 0"), 4);
  EXPECT_EQ(Count("unprepare 0"), 4);
  EXPECT_EQ(Count("close 0"), 1);
}

TEST_F(Playback, HandlerSizeDecidesHowMuchPlays) {
  struct Case {
    std::int32_t returned;
    int expected;
  };
  // Less plays less; more than the slot or less than nothing is held to the slot.
  const std::vector<Case> cases = {{1000, 1000},     {0, 0},  {22000, 22000},
                                   {1 << 20, 22000}, {-7, 0}, {3, 3}};
  std::size_t next = 0;
  out->setOnFillBuffer([&](std::uint8_t* b, std::int32_t& s) {
    std::memset(b, 1, static_cast<std::size_t>(s));
    s = cases[next++ % cases.size()].returned;
    return true;
  });
  ASSERT_TRUE(out->Start(&out));
  PlayOne();
  PlayOne();
  ASSERT_EQ(st->written.size(), 6u);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(st->written[k].size(), cases[k].expected) << "handler returned " << cases[k].returned;
  }
}

TEST_F(Playback, PausedBeforeStartQueuesEverythingBeforeTheFirstSound) {
  UseCountingSource();
  out->setPaused(true);
  EXPECT_TRUE(st->log.isEmpty());  // not playing: the value is only stored
  ASSERT_TRUE(out->Start(&out));
  ASSERT_EQ(st->writtenWhilePaused.size(), 4u);
  for (bool paused : st->writtenWhilePaused) EXPECT_TRUE(paused);
  const auto firstWrite = st->log.indexOf("write 0");
  EXPECT_GE(firstWrite, 0);
  EXPECT_LT(st->log.indexOf("pause 0"), firstWrite);
  EXPECT_FALSE(sw->completeNext());  // nothing sounds while held
  EXPECT_TRUE(st->played.empty());

  out->setPaused(false);
  EXPECT_EQ(st->log.last(), "restart 0");
  PlayOne();
  EXPECT_EQ(out->QueuedCount(), 4);

  out->setPaused(true);  // pause while playing holds the device and keeps the queue
  EXPECT_EQ(st->log.last(), "pause 0");
  EXPECT_FALSE(sw->completeNext());
  EXPECT_EQ(sw->queued(), 4);
  out->setPaused(false);
  PlayOne();
  EXPECT_EQ(FirstBreak(st->played), -1);
}

TEST_F(Playback, PausedChangedWhileClosedOnlyStoresTheValue) {
  UseCountingSource();
  out->setPaused(true);
  out->setPaused(false);
  out->setPaused(true);
  EXPECT_TRUE(out->Paused());
  EXPECT_TRUE(st->log.isEmpty());
  ASSERT_TRUE(out->Start(&out));
  out->StopNow();
  EXPECT_FALSE(out->Paused());  // closing clears it
  const QStringList log = st->log;
  out->setPaused(true);
  EXPECT_TRUE(out->Paused());
  EXPECT_EQ(st->log, log);
}

TEST_F(Playback, StopNowSilencesAndLateNotificationsChangeNothing) {
  UseCountingSource();
  int stops = 0;
  out->setOnStop([&](QObject*) { ++stops; });
  ASSERT_TRUE(out->Start(&out));
  PlayOne();
  const int calls = src.calls;
  out->StopNow();
  EXPECT_FALSE(out->DeviceOpen());
  EXPECT_FALSE(out->Playing());
  EXPECT_FALSE(out->KeepFilling());
  EXPECT_FALSE(sw->isOpen());
  EXPECT_EQ(st->discarded.size(), 4u);  // given back by the reset, never played
  const QStringList log = st->log;
  Deliver();  // the four done notifications of the reset, then the close
  EXPECT_EQ(src.calls, calls);
  EXPECT_EQ(out->DoneCount(), 1);
  EXPECT_EQ(out->FilledCount(), 5);
  EXPECT_EQ(st->log, log);  // no second close, no write
  EXPECT_EQ(Count("close 0"), 1);
  EXPECT_EQ(stops, 1);
}

TEST_F(Playback, StopThenStartAtOnceKeepsTheNewOpenIntact) {
  UseCountingSource();
  QStringList events;
  out->setOnStart([&](QObject*) { events << "start"; });
  out->setOnStop([&](QObject*) { events << "stop"; });
  ASSERT_TRUE(out->Start(&out));
  Deliver();
  PlayOne();
  PlayOne();
  out->StopNow();
  ASSERT_TRUE(out->Start(&out));  // before the old notifications arrive
  const HWAVEOUT second = out->WaveOutHandle();
  Deliver();  // four stale done notifications and a close of the first open
  EXPECT_EQ(out->WaveOutHandle(), second);
  EXPECT_TRUE(out->DeviceOpen());
  EXPECT_EQ(out->DoneCount(), 0);
  EXPECT_EQ(out->FilledCount(), 4);
  EXPECT_EQ(out->QueuedCount(), 4);
  EXPECT_EQ(sw->queued(), 4);
  EXPECT_EQ(events, QStringList({"start", "stop", "start"}));

  // The second open plays on from where the filled data left off.
  for (int k = 0; k < 6; ++k) PlayOne();
  EXPECT_EQ(out->QueuedCount(), 4);
  EXPECT_EQ(out->DoneCount(), 6);
  EXPECT_EQ(FirstBreak(st->written), -1);
  // Played: two of the first open, six of the second; the four the stop discarded are skipped.
  ASSERT_EQ(st->played.size(), 8u);
  std::vector<QByteArray> firstTwo(st->played.begin(), st->played.begin() + 2);
  std::vector<QByteArray> rest(st->played.begin() + 2, st->played.end());
  EXPECT_EQ(FirstBreak(firstTwo), -1);
  EXPECT_EQ(FirstBreak(rest, static_cast<std::uint16_t>(6 * 11000)), -1);
}

TEST_F(Playback, StopWhenDrainedPlaysOutTheQueueThenCloses) {
  UseCountingSource();
  QObject* startSender = nullptr;
  QObject* stopSender = nullptr;
  out->setOnStart([&](QObject* s) { startSender = s; });
  out->setOnStop([&](QObject* s) { stopSender = s; });
  ASSERT_TRUE(out->Start(&out));
  PlayOne();
  out->StopWhenDrained();
  EXPECT_TRUE(out->DeviceOpen());
  const int calls = src.calls;
  for (int left = 3; left >= 1; --left) {
    PlayOne();
    EXPECT_EQ(out->QueuedCount(), left);
    EXPECT_EQ(src.calls, calls);
  }
  PlayOne();
  EXPECT_FALSE(out->DeviceOpen());
  EXPECT_FALSE(out->Playing());
  EXPECT_FALSE(sw->isOpen());
  EXPECT_EQ(st->played.size(), 5u);
  EXPECT_EQ(FirstBreak(st->played), -1);
  Deliver();
  ASSERT_NE(out->NotifyWindow(), nullptr);
  EXPECT_EQ(startSender, out->NotifyWindow());
  EXPECT_EQ(stopSender, out->NotifyWindow());
}

TEST_F(Playback, DecliningHandlerShrinksTheQueueOffersTheSameSlotAndCloses) {
  int allowed = 6;
  std::vector<const std::uint8_t*> offered;
  out->setOnFillBuffer([&](std::uint8_t* b, std::int32_t& s) {
    offered.push_back(b);
    if (allowed == 0) return false;
    --allowed;
    return src.fill(b, s);
  });
  ASSERT_TRUE(out->Start(&out));
  PlayOne();
  PlayOne();  // six filled: four at the start, two refills
  offered.clear();
  PlayOne();  // declined: slot 2 stays unwritten
  EXPECT_EQ(out->QueuedCount(), 3);
  PlayOne();  // declined again: the same slot is offered
  EXPECT_EQ(out->QueuedCount(), 2);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0], out->Data(2));
  EXPECT_EQ(offered[1], out->Data(2));
  EXPECT_TRUE(out->DeviceOpen());
  PlayOne();
  EXPECT_EQ(out->QueuedCount(), 1);
  EXPECT_TRUE(out->DeviceOpen());
  // The last buffer coming back empties the device: it closes without asking for more.
  allowed = 100;
  const std::size_t before = offered.size();
  PlayOne();
  EXPECT_EQ(offered.size(), before);
  EXPECT_FALSE(out->DeviceOpen());
  EXPECT_FALSE(sw->isOpen());
  EXPECT_EQ(out->QueuedCount(), 0);
  EXPECT_EQ(st->written.size(), 6u);
  EXPECT_EQ(FirstBreak(st->played), -1);
}

TEST_F(Playback, DeclinedPrefillWritesOnlyFilledSlotsAndStillCloses) {
  int allowed = 2;
  out->setOnFillBuffer([&](std::uint8_t* b, std::int32_t& s) {
    if (allowed == 0) return false;
    --allowed;
    return src.fill(b, s);
  });
  ASSERT_TRUE(out->Start(&out));
  EXPECT_EQ(st->written.size(), 2u);
  EXPECT_EQ(out->FilledCount(), 2);
  EXPECT_EQ(out->QueuedCount(), 2);
  EXPECT_EQ(sw->queued(), 2);
  allowed = 1;  // the handler has one more: it goes into the slot that was declined
  PlayOne();
  EXPECT_EQ(out->QueuedCount(), 2);
  EXPECT_EQ(st->writtenHeaders.back(), out->Header(2));
  PlayOne();
  EXPECT_EQ(out->QueuedCount(), 1);
  EXPECT_TRUE(out->DeviceOpen());
  PlayOne();
  EXPECT_FALSE(out->DeviceOpen());
  EXPECT_FALSE(sw->isOpen());
  EXPECT_EQ(FirstBreak(st->played), -1);
  EXPECT_EQ(st->played.size(), 3u);
}

struct FailureCase {
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  Op op;
  int skip;  // calls of op that still succeed first
  bool startSucceeds;
  bool openAfterStart;
  int writes;  // buffers accepted by the device during Start
};

// What LastError must say: an open is refused by the stream itself, and the adapter's text for
// a named device that is not there comes through; the other refusals are injected with a text
// of the test's own.
QString ExpectedFailureText(Op op) {
  if (op == Op::Open) return QStringLiteral("The chosen sound output device is not there.");
  return QString("scripted failure of %1").arg(FaultyWaveOut::opName(op));
}

class PlaybackFailures : public Playback, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PlaybackFailures, FailureTextAndWhatIsLeftOpen) {
  const FailureCase c = GetParam();
  if (c.op == Op::Open) {
    sw->stream().failNextOpen(iqtone::audio::StreamError::kNoDevice);
  } else {
    sw->setErrorText(MMSYSERR_NOMEM, ExpectedFailureText(c.op));
    sw->setFailure(c.op, MMSYSERR_NOMEM, c.skip);
  }
  UseCountingSource();
  out->setPaused(true);
  EXPECT_EQ(out->Start(&out), c.startSucceeds);
  out->setPaused(false);
  EXPECT_EQ(out->DeviceOpen(), c.openAfterStart);
  EXPECT_EQ(sw->isOpen(), c.openAfterStart);
  EXPECT_EQ(static_cast<int>(st->written.size()), c.writes);
  if (c.openAfterStart) {
    EXPECT_EQ(out->QueuedCount(), c.writes);
    // Whatever was written plays out; a failed write stops the refills, and the device closes
    // once nothing is left in it.
    int guard = 0;
    while (sw->completeNext() && ++guard < 20) Deliver();
    if (c.op == Op::Write) {
      EXPECT_FALSE(out->DeviceOpen());
      EXPECT_FALSE(sw->isOpen());
      EXPECT_EQ(out->QueuedCount(), 0);
      EXPECT_EQ(st->played.size(), st->written.size());  // every accepted buffer played
    }
  }
  const bool reported = c.op == Op::Open || c.op == Op::Prepare || c.op == Op::Write;
  if (reported) {
    EXPECT_EQ(out->LastError(), ExpectedFailureText(c.op));
  } else {
    EXPECT_TRUE(out->LastError().isEmpty()) << out->LastError().toStdString();
  }
  EXPECT_EQ(FirstBreak(st->played), -1);
  out->StopNow();
  EXPECT_FALSE(out->DeviceOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Ops, PlaybackFailures,
    ::testing::Values(FailureCase{"OpenFails", Op::Open, 0, false, false, 0},
                      FailureCase{"ThirdPrepareFails", Op::Prepare, 2, false, false, 0},
                      FailureCase{"FirstWriteFails", Op::Write, 0, false, false, 0},
                      FailureCase{"ThirdWriteFails", Op::Write, 2, true, true, 2},
                      FailureCase{"RefillWriteFails", Op::Write, 5, true, true, 4},
                      FailureCase{"PauseFailsIgnored", Op::Pause, 0, true, true, 4},
                      FailureCase{"RestartFailsIgnored", Op::Restart, 0, true, true, 4}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(Playback, FailingUnprepareAndCloseAreIgnored) {
  UseCountingSource();
  sw->setFailure(Op::Unprepare, MMSYSERR_ERROR);
  sw->setFailure(Op::Close, MMSYSERR_ERROR, 0, 1);
  ASSERT_TRUE(out->Start(&out));
  out->StopNow();
  EXPECT_FALSE(out->DeviceOpen());
  EXPECT_TRUE(out->LastError().isEmpty());
  // The device did not close, so it may still hold the buffers: the size change must wait.
  out->setBufferSize(4000);
  EXPECT_EQ(out->BufferSize(), 22000);
  // The next start takes the leftover open down first, then opens anew with the new size.
  st->log.clear();
  ASSERT_TRUE(out->Start(&out)) << out->LastError().toStdString();
  ASSERT_GE(st->log.size(), 3);
  EXPECT_EQ(st->log.mid(0, 1), QStringList{"reset 0"});
  EXPECT_EQ(st->log.indexOf("close 0"), st->log.indexOf("open 0") - 1);
  EXPECT_EQ(out->BufferSize(), 4000);
  out->StopNow();
  EXPECT_FALSE(sw->isOpen());
}

TEST_F(Playback, CloseThatKeepsFailingRefusesTheNextStartWithoutForgettingTheDevice) {
  UseCountingSource();
  sw->setFailure(Op::Close, MMSYSERR_ERROR);
  ASSERT_TRUE(out->Start(&out));
  out->StopNow();
  EXPECT_FALSE(out->DeviceOpen());
  EXPECT_FALSE(out->Start(&out));  // the device is still open underneath
  EXPECT_EQ(out->LastError(), "Wave output device is already open");
  sw->setFailure(Op::Close, MMSYSERR_NOERROR);
  EXPECT_TRUE(out->Start(&out)) << out->LastError().toStdString();
  EXPECT_TRUE(out->DeviceOpen());
}

TEST_F(Playback, LostDeviceGivesTheQueueBackRefusesTheRefillAndCloses) {
  UseCountingSource();
  int stops = 0;
  out->setOnStop([&](QObject*) { ++stops; });
  ASSERT_TRUE(out->Start(&out));
  PlayOne();
  PlayOne();
  sw->stream().end(iqtone::audio::StreamEventKind::kDeviceGone);
  Deliver();
  // The four queued buffers came back unplayed; the first refill after them was refused with the
  // loss's own code, and the last one back closed the device.
  EXPECT_EQ(out->LastError(), "The sound output device has gone away.");
  EXPECT_EQ(st->written.size(), 6u);
  EXPECT_EQ(Count(QStringLiteral("write %1").arg(MMSYSERR_BADDEVICEID)), 1);
  EXPECT_FALSE(out->DeviceOpen());
  EXPECT_FALSE(sw->isOpen());
  EXPECT_EQ(out->QueuedCount(), 0);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(st->played.size(), 2u);
  EXPECT_EQ(FirstBreak(st->played), -1);
  // A new open plays again, on after the refused buffer (its frames were filled, never played).
  ASSERT_TRUE(out->Start(&out)) << out->LastError().toStdString();
  PlayOne();
  EXPECT_EQ(FirstBreak({st->played.back()}, static_cast<std::uint16_t>(7 * 11000)), -1);
}

TEST_F(Playback, DeviceErrorTextIsCutAt255Characters) {
  const QString text = QString(300, QChar('x'));
  sw->setErrorText(WAVERR_BADFORMAT, text);
  sw->setFailure(Op::Open, WAVERR_BADFORMAT);
  UseCountingSource();
  EXPECT_FALSE(out->Start(&out));
  EXPECT_EQ(out->LastError(), text.left(255));
  EXPECT_EQ(out->DeviceErrorText(WAVERR_BADFORMAT).size(), 255);
  EXPECT_EQ(out->DeviceErrorText(MMSYSERR_NOMEM), WaveOutErrorText(MMSYSERR_NOMEM));
}

TEST(PlaybackLife, DestructionWhilePlayingStopsTheDeviceFirst) {
  auto dev = std::make_unique<FaultyWaveOut>();
  FaultyWaveOut* sw = dev.get();
  auto st = dev->state();
  CountingSource src;
  auto* owner = new QObject;
  auto* out = new TAudioOut(owner);  // owned like the window owns it
  out->setDevice(std::move(dev));
  out->setOnFillBuffer([&](std::uint8_t* b, std::int32_t& s) { return src.fill(b, s); });
  ASSERT_TRUE(out->Start(&out));
  ASSERT_TRUE(sw->completeNext());
  Deliver();
  QPointer<TCallBackWinOut> window = out->NotifyWindow();
  sw->completeNext();  // a notification still on its way when the window closes
  delete owner;
  EXPECT_TRUE(st->destroyed);
  EXPECT_FALSE(st->open);
  EXPECT_TRUE(window.isNull());
  const auto reset = st->log.indexOf("reset 0");
  ASSERT_GE(reset, 0);
  EXPECT_LT(reset, st->log.indexOf("close 0"));
  EXPECT_EQ(st->discarded.size(), 3u);
  Deliver();  // nothing left to deliver to
}

TEST(PlaybackLife, OneNotificationReceiverForEveryOpen) {
  auto dev = std::make_unique<FaultyWaveOut>();
  CountingSource src;
  TAudioOut* out = new TAudioOut(nullptr);
  out->setDevice(std::move(dev));
  out->setOnFillBuffer([&](std::uint8_t* b, std::int32_t& s) { return src.fill(b, s); });
  TCallBackWinOut* first = nullptr;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(out->Start(&out));
    if (first == nullptr) first = out->NotifyWindow();
    EXPECT_EQ(out->NotifyWindow(), first);
    out->StopNow();
    Deliver();
  }
  EXPECT_EQ(out->findChildren<TCallBackWinOut*>().size(), 1);
  QPointer<TCallBackWinOut> window = first;
  delete out;
  EXPECT_TRUE(window.isNull());
}

TEST(PlaybackLife, NotificationsFollowTheOwnerVariable) {
  auto dev = std::make_unique<FaultyWaveOut>();
  FaultyWaveOut* sw = dev.get();
  CountingSource src;
  TAudioOut* out = new TAudioOut(nullptr);
  TAudioOut other(nullptr);
  out->setDevice(std::move(dev));
  out->setOnFillBuffer([&](std::uint8_t* b, std::int32_t& s) { return src.fill(b, s); });
  int otherStarts = 0;
  other.setOnStart([&](QObject*) { ++otherStarts; });
  TAudioOut* holder = out;
  ASSERT_TRUE(out->Start(&holder));

  holder = &other;  // the variable now holds another component
  Deliver();        // the open notification goes to it
  EXPECT_EQ(otherStarts, 1);
  sw->completeNext();
  Deliver();  // a done of an open that is not the other component's own: ignored
  EXPECT_EQ(other.DoneCount(), 0);
  EXPECT_EQ(out->DoneCount(), 0);

  holder = nullptr;  // nobody to reach
  sw->completeNext();
  Deliver();
  EXPECT_EQ(out->DoneCount(), 0);

  holder = out;
  sw->completeNext();
  Deliver();
  EXPECT_EQ(out->DoneCount(), 1);
  EXPECT_EQ(sw->queued(), 2);  // two went unnoticed, this one was refilled
  delete out;
}

}  // namespace
