// The window's additions for the sound system: the status line that says why nothing plays and
// the context menu with the output devices, on the production adapter over the scripted backend.
#include <gtest/gtest.h>

#include <QAction>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "audio/AudioIO.h"
#include "audio/playbacksupervisor.h"
#include "audio/scripted/scriptedsoundsystem.h"
#include "dsp/synth.h"
#include "panel/Form1.h"
#include "panel/trackbar.h"

namespace {

class DeviceMenu : public testing::Test {
 protected:
  void SetUp() override { toneState = ToneState{}; }
  void TearDown() override { form_.reset(); }
  TForm1& Make() {
    // A server that is there, whose opens fail: nothing else explains why nothing plays.
    if (failOpens_ != 0) sound_.backend().failOpens(iqtone::audio::StreamError::kOther, failOpens_);
    form_ = std::make_unique<TForm1>(nullptr, 1.0);
    return *form_;
  }
  long Opens() const {
    const auto state = sound_.outputState();
    return state ? std::count(state->log.begin(), state->log.end(), std::string("open")) : 0;
  }
  int failOpens_ = 0;
  iqtone::audio::ScriptedSoundSystem sound_;  // before the window, which plays into it
  std::unique_ptr<TForm1> form_;
};

template <typename F>
bool WaitFor(F done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < timeoutMs) QTest::qWait(20);
  return done();
}

TEST_F(DeviceMenu, StatusLineIsEmptyWhilePlayingAndSaysSoWhenNothingCanPlayUntilItCan) {
  TForm1& playing = Make();
  EXPECT_TRUE(playing.StatusLine->text().isEmpty());
  form_.reset();

  failOpens_ = 2;  // the start-up's open and the first retry fail, the next one plays
  const long opensBefore = Opens();
  testing::internal::CaptureStderr();
  TForm1& f = Make();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.StatusLine->text(), "No sound output — retrying");
  EXPECT_NE(err.find("iqtone: No sound output — retrying\n"), std::string::npos) << err;
  // Nothing pressed: the supervisor's retries bring the sound.
  EXPECT_TRUE(WaitFor([&] { return f.AudioOut1->DeviceOpen(); }, 5000));
  EXPECT_TRUE(WaitFor([&] { return f.StatusLine->text().isEmpty(); }, 2000));
  EXPECT_FALSE(f.AudioOut1->Paused());
  EXPECT_EQ(Opens() - opensBefore, 3) << "two failed opens, then the one that plays";
}

TEST_F(DeviceMenu, StopEndsTheRetries) {
  failOpens_ = 1 << 20;  // every open fails
  TForm1& f = Make();
  QTest::mouseClick(f.Button2, Qt::LeftButton);
  const long tries = Opens();
  QTest::qWait(2300);  // two ticks of the supervisor's timer
  EXPECT_EQ(Opens(), tries);
  EXPECT_FALSE(f.StatusLine->text().contains("retrying"));
  // START tries again at once, and the retries go on.
  QTest::mouseClick(f.Button1, Qt::LeftButton);
  EXPECT_EQ(Opens(), tries + 1);
  EXPECT_TRUE(WaitFor([&] { return Opens() > tries + 1; }, 3000));
}

TEST_F(DeviceMenu, ContextMenuOffersTheOutputDevicesWithTheCurrentOneChecked) {
  TForm1& f = Make();
  f.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
  ASSERT_NE(f.OutputDeviceMenu, nullptr);
  EXPECT_EQ(f.OutputDeviceMenu->title(), "Output device");
  EXPECT_TRUE(f.ContextMenu->actions().contains(f.OutputDeviceMenu->menuAction()));

  f.FillOutputDeviceMenu();
  const QList<QAction*> items = f.OutputDeviceMenu->actions();
  ASSERT_EQ(items.size(), 2);  // the default, then the scripted server's one output
  EXPECT_EQ(items[0]->text(), "System default");
  EXPECT_TRUE(items[0]->isCheckable());
  EXPECT_TRUE(items[0]->isChecked());
  EXPECT_EQ(items[1]->text(), "Scripted output");
  EXPECT_TRUE(items[1]->isCheckable());
  EXPECT_FALSE(items[1]->isChecked());
  QSignalSpy chosen(&f, &TForm1::OutputDeviceChosen);
  items[0]->trigger();
  ASSERT_EQ(chosen.size(), 1);
  EXPECT_EQ(chosen[0][0].toString(), QString());
  // Filled anew each time: no items pile up.
  f.FillOutputDeviceMenu();
  EXPECT_EQ(f.OutputDeviceMenu->actions().size(), 2);

  // A right click on the window's background opens it; so do the menu key and Shift+F10, which
  // the toolkit turns into the same event.
  QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(400, 250),
                          f.mapToGlobal(QPoint(400, 250)));
  QCoreApplication::sendEvent(&f, &click);
  EXPECT_TRUE(WaitFor([&] { return f.ContextMenu->isVisible(); }, 2000));
  f.ContextMenu->hide();
  QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(10, 10),
                        f.TrackBar1->mapToGlobal(QPoint(10, 10)));
  QCoreApplication::sendEvent(f.TrackBar1, &key);  // a slider leaves it to the window
  EXPECT_TRUE(WaitFor([&] { return f.ContextMenu->isVisible(); }, 2000));
  f.ContextMenu->hide();
}

}  // namespace
