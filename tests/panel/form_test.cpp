// The generator window against the scripted wave-out device: what it shows, what its controls
// set, what it plays, and how START and STOP drive the playback.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "audio/AudioIO.h"
#include "dsp/dspfil.h"
#include "dsp/synth.h"
#include "panel/Form1.h"
#include "panel/trackbar.h"
#include "scriptedwaveout.h"
#include "signal_measure.h"
#include "slider_geometry.h"

namespace {

constexpr int kBufferBytes = 22000;
constexpr double kQuarterTurn = M_PI / 2;

class Form1Test : public testing::Test {
 protected:
  void SetUp() override {
    // The generator's settings and filters are process-wide: every window starts from zero.
    toneState = ToneState{};
    for (double* a : {coef1, coef2, dline1, dline2}) std::fill(a, a + kFilterCapacity, 0.0);
    savedLocale_ = QLocale();
    QLocale::setDefault(QLocale::c());
    SetWaveOutFactory([this] {
      auto d = std::make_unique<ScriptedWaveOut>();
      if (configure_) configure_(*d);
      state_ = d->state();
      return d;
    });
  }

  void TearDown() override {
    form_.reset();
    SetWaveOutFactory({});
    QLocale::setDefault(savedLocale_);
  }

  TForm1& Make(double scale = 1.0) {
    form_ = std::make_unique<TForm1>(nullptr, scale);
    return *form_;
  }

  void Show() {
    form_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
  }

  ScriptedWaveOut* Device() const {
    return dynamic_cast<ScriptedWaveOut*>(form_->AudioOut1->device());
  }

  // Lets n buffers finish playing and delivers the notifications, so the window refills them.
  void Play(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(Device()->completeNext());
      QCoreApplication::sendPostedEvents();
    }
  }

  void Key(QWidget* w, Qt::Key key, int times = 1) {
    for (int i = 0; i < times; ++i) QTest::keyClick(w, key);
  }

  std::vector<QByteArray>& Written() { return state_->written; }

  std::function<void(ScriptedWaveOut&)> configure_;
  std::shared_ptr<ScriptedWaveOut::State> state_;
  std::unique_ptr<TForm1> form_;
  QLocale savedLocale_;
};

bool AllZero(const QByteArray& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

TEST_F(Form1Test, StartsWithToneOneAtOneKilohertzAfterSilentFirstBuffers) {
  TForm1& f = Make();
  EXPECT_EQ(f.FDSP->text(), "1000");
  EXPECT_EQ(f.fdsp2->text(), "0");
  EXPECT_EQ(f.deledt->text(), "0 us");
  EXPECT_EQ(toneState.freq1, 1000);
  EXPECT_EQ(toneState.ampl1, 100);
  EXPECT_EQ(toneState.freq2, 0);
  EXPECT_EQ(toneState.ampl2, 0);

  ASSERT_NE(Device(), nullptr);
  EXPECT_EQ(state_->opens, 1);
  EXPECT_EQ(state_->format.nChannels, 2);
  EXPECT_EQ(state_->format.wBitsPerSample, 16);
  EXPECT_EQ(state_->format.nSamplesPerSec, 48000u);
  // All four buffers were queued while the device was held, before any tone was set, and the
  // output runs now.
  ASSERT_EQ(Written().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Written()[i].size(), kBufferBytes);
    EXPECT_TRUE(state_->writtenWhilePaused[i]);
    EXPECT_TRUE(AllZero(Written()[i])) << "pre-filled buffer " << i << " is not silent";
  }
  EXPECT_FALSE(Device()->paused());

  // Each finished buffer is refilled with the tone: 1 kHz, sine left, cosine right a quarter
  // period ahead, peak 16000, and continuous from one buffer into the next.
  Play(3);
  ASSERT_EQ(Written().size(), 7u);
  const auto tone = Concat({Written()[5], Written()[6]});
  EXPECT_NEAR(RotationHz(tone, 0, tone.size()), 1000.0, 0.5);
  double minMag = 1e9, maxMag = 0, peak = 0;
  for (const auto& fr : tone) {
    minMag = std::min(minMag, std::abs(Iq(fr)));
    maxMag = std::max(maxMag, std::abs(Iq(fr)));
    peak = std::max({peak, std::abs(fr.left), std::abs(fr.right)});
  }
  EXPECT_GT(minMag, 15700.0);
  EXPECT_LT(maxMag, 16300.0);
  EXPECT_NEAR(peak, 16000, 100);
  const auto ph = PhasesAt(tone, 0, 4800, 1000.0);
  EXPECT_NEAR(ph.RightMinusLeft(), kQuarterTurn, 0.01);
}

TEST_F(Form1Test, SlidersSetTheTonesAndDisplays) {
  TForm1& f = Make();
  Show();
  Key(f.TrackBar1, Qt::Key_End);
  EXPECT_EQ(toneState.freq1, 24000);
  EXPECT_EQ(f.FDSP->text(), "24000");
  Key(f.TrackBar1, Qt::Key_Home);
  EXPECT_EQ(toneState.freq1, -24000);
  EXPECT_EQ(f.FDSP->text(), "-24000");
  Key(f.TrackBar1, Qt::Key_Right, 3);
  EXPECT_EQ(toneState.freq1, -23997);
  EXPECT_EQ(f.FDSP->text(), "-23997");

  Key(f.TrackBar3, Qt::Key_End);
  EXPECT_EQ(toneState.freq2, 24000);
  EXPECT_EQ(f.fdsp2->text(), "24000");
  Key(f.TrackBar3, Qt::Key_Home);
  EXPECT_EQ(toneState.freq2, -24000);
  EXPECT_EQ(f.fdsp2->text(), "-24000");
  // Tone 1's frequency and display are untouched by tone 2's slider.
  EXPECT_EQ(toneState.freq1, -23997);
  EXPECT_EQ(f.FDSP->text(), "-23997");

  // Amplitudes: the top of a vertical slider is 100 %, the bottom 0 %.
  Key(f.TrackBar4, Qt::Key_End);
  EXPECT_EQ(toneState.ampl1, 0);
  Key(f.TrackBar4, Qt::Key_Home);
  EXPECT_EQ(toneState.ampl1, 100);
  Key(f.TrackBar4, Qt::Key_Down, 3);
  EXPECT_EQ(toneState.ampl1, 97);
  Key(f.TrackBar2, Qt::Key_Home);
  EXPECT_EQ(toneState.ampl2, 100);
  Key(f.TrackBar2, Qt::Key_Down);
  EXPECT_EQ(toneState.ampl2, 99);
  Key(f.TrackBar2, Qt::Key_End);
  EXPECT_EQ(toneState.ampl2, 0);
  EXPECT_EQ(toneState.ampl1, 97);

  struct DelayCase {
    Qt::Key key;
    int times;
    const char* text;
  };
  const DelayCase delays[] = {{Qt::Key_Right, 5, "0.5 us"}, {Qt::Key_Right, 118, "12.3 us"},
                              {Qt::Key_End, 1, "20 us"},    {Qt::Key_Home, 1, "-20 us"},
                              {Qt::Key_Right, 200, "0 us"}, {Qt::Key_Left, 1, "-0.1 us"}};
  for (const auto& d : delays) {
    Key(f.deltrb, d.key, d.times);
    EXPECT_EQ(f.deledt->text(), d.text);
  }
}

TEST_F(Form1Test, AmplitudeSlidersHaveTheirMaximumAtTheTop) {
  TForm1& f = Make();
  Show();
  for (TTrackBar* bar : {f.TrackBar4, f.TrackBar2}) {
    int* ampl = bar == f.TrackBar4 ? &toneState.ampl1 : &toneState.ampl2;
    bar->setPosition(50);
    // On the groove near its top and near its bottom, clear of the thumb in the middle.
    const QRect groove = SliderPart(bar, QStyle::SC_SliderGroove);
    const int x = groove.center().x();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(x, groove.top() + 2));
    EXPECT_LT(bar->value(), 50);
    EXPECT_GT(*ampl, 50);
    EXPECT_EQ(*ampl, 100 - bar->value());
    bar->setPosition(50);
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(x, groove.bottom() - 2));
    EXPECT_GT(bar->value(), 50);
    EXPECT_LT(*ampl, 50);
  }
}

// The handlers run for every user movement, also when the slider is already at its end.
TEST_F(Form1Test, MovementsThatKeepThePositionRunTheHandlersAgain) {
  TForm1& f = Make();
  Show();
  Key(f.TrackBar1, Qt::Key_End);
  toneState.freq1 = 5;
  f.FDSP->setText("typed");
  Key(f.TrackBar1, Qt::Key_Right);
  EXPECT_EQ(toneState.freq1, 24000);
  EXPECT_EQ(f.FDSP->text(), "24000");

  toneState.ampl1 = 42;
  Key(f.TrackBar4, Qt::Key_Up);  // already at the top
  EXPECT_EQ(toneState.ampl1, 100);

  Key(f.deltrb, Qt::Key_Home);
  double left[kFilterTaps], right[kFilterTaps];
  std::copy(coef1, coef1 + kFilterTaps, left);
  std::copy(coef2, coef2 + kFilterTaps, right);
  std::fill(coef1, coef1 + kFilterCapacity, 0.0);
  std::fill(coef2, coef2 + kFilterCapacity, 0.0);
  f.deledt->setText("typed");
  Key(f.deltrb, Qt::Key_Left);
  EXPECT_EQ(f.deledt->text(), "-20 us");
  EXPECT_TRUE(std::equal(left, left + kFilterTaps, coef1));
  EXPECT_TRUE(std::equal(right, right + kFilterTaps, coef2));
  EXPECT_FALSE(std::equal(left, left + kFilterTaps, right));
}

// The delay slider shifts the right channel in time: at 1 kHz, 20 us is 0.1257 rad on top of the
// quarter period by which the cosine leads the sine.
TEST_F(Form1Test, DelaySliderShiftsTheRightChannel) {
  TForm1& f = Make();
  Show();
  struct Case {
    Qt::Key key;
    double extraLead;
  };
  const double twentyUs = 2 * M_PI * 1000.0 * 20e-6;
  for (const Case& c : {Case{Qt::Key_End, twentyUs}, Case{Qt::Key_Home, -twentyUs}}) {
    Key(f.deltrb, c.key);
    // Buffers filled from now on use the new filters.
    Play(2);
    const auto frames = DecodeFrames(Written().back());
    const auto ph = PhasesAt(frames, 200, 200 + 4800, 1000.0);
    EXPECT_NEAR(ph.RightMinusLeft(), kQuarterTurn + c.extraLead, 0.01);
  }
}

TEST_F(Form1Test, StartWhilePlayingOnlyPausesAndResumes) {
  TForm1& f = Make();
  Show();
  Play(1);
  const auto logBefore = state_->log.size();
  testing::internal::CaptureStderr();
  QTest::mouseClick(f.Button1, Qt::LeftButton);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("iqtone:"), std::string::npos) << err;
  EXPECT_EQ(state_->opens, 1);
  const QStringList added = state_->log.mid(logBefore);
  EXPECT_EQ(added, QStringList({"pause 0", "restart 0"}));
  EXPECT_TRUE(Device()->isOpen());
  EXPECT_FALSE(Device()->paused());
  // And it keeps playing.
  const auto written = Written().size();
  Play(2);
  EXPECT_EQ(Written().size(), written + 2);
}

TEST_F(Form1Test, StopThenStartContinuesTheTone) {
  TForm1& f = Make();
  Show();
  Play(3);
  QTest::mouseClick(f.Button2, Qt::LeftButton);
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(Device()->isOpen());
  const auto before = Written().size();
  // The buffers STOP discarded were computed already: the tone goes on after the last one.
  const auto last = DecodeFrames(Written().back());

  QTest::mouseClick(f.Button1, Qt::LeftButton);
  EXPECT_TRUE(Device()->isOpen());
  EXPECT_FALSE(Device()->paused());
  EXPECT_EQ(state_->opens, 2);
  ASSERT_EQ(Written().size(), before + 4);
  for (std::size_t i = before; i < before + 4; ++i) EXPECT_TRUE(state_->writtenWhilePaused[i]);
  const auto next = DecodeFrames(Written()[before]);
  // One frame's turn across the gap, at full level: no restart of phase or filters.
  const double step = std::arg(Iq(next.front()) * std::conj(Iq(last.back())));
  EXPECT_NEAR(step, 2 * M_PI * 1000.0 / 48000, 0.01);
  EXPECT_NEAR(std::abs(Iq(next.front())), 16000, 300);
  EXPECT_NEAR(RotationHz(next, 0, next.size()), 1000.0, 0.5);
}

TEST_F(Form1Test, WithoutADeviceTheWindowWorksAndEveryStartTriesAgain) {
  configure_ = [](ScriptedWaveOut& d) {
    d.setFailure(ScriptedWaveOut::Op::Open, MMSYSERR_NODRIVER, 0, 2);
    d.setErrorText(MMSYSERR_NODRIVER, "no sound device here");
  };
  auto lines = [](const std::string& err) {
    int n = 0;
    for (std::size_t at = err.find("iqtone: no sound device here\n"); at != std::string::npos;
         at = err.find("iqtone: no sound device here\n", at + 1))
      ++n;
    return n;
  };
  testing::internal::CaptureStderr();
  TForm1& f = Make();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(err), 1) << err;
  ASSERT_NE(Device(), nullptr);
  EXPECT_EQ(state_->opens, 0);
  EXPECT_TRUE(Written().empty());

  Show();
  EXPECT_TRUE(f.isVisible());
  EXPECT_EQ(f.deledt->text(), "0 us");
  Key(f.TrackBar3, Qt::Key_PageUp);
  EXPECT_EQ(toneState.freq2, 1000);
  EXPECT_EQ(f.fdsp2->text(), "1000");

  testing::internal::CaptureStderr();
  QTest::mouseClick(f.Button1, Qt::LeftButton);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(err), 1) << err;
  EXPECT_EQ(state_->log.count("open 6"), 2);
  EXPECT_FALSE(Device()->isOpen());

  // The device is back: the next START plays.
  testing::internal::CaptureStderr();
  QTest::mouseClick(f.Button1, Qt::LeftButton);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("iqtone:"), std::string::npos) << err;
  EXPECT_EQ(state_->opens, 1);
  EXPECT_TRUE(Device()->isOpen());
  EXPECT_FALSE(Device()->paused());
  EXPECT_EQ(Written().size(), 4u);
}

TEST_F(Form1Test, DelayShowsTheLocalesDecimalSeparator) {
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  TForm1& f = Make();
  Show();
  EXPECT_EQ(f.deledt->text(), "0 us");
  Key(f.deltrb, Qt::Key_Right, 5);
  EXPECT_EQ(f.deledt->text(), "0,5 us");
  Key(f.deltrb, Qt::Key_Left, 128);
  EXPECT_EQ(f.deledt->text(), "-12,3 us");
  // Frequencies are never grouped.
  Key(f.TrackBar1, Qt::Key_End);
  EXPECT_EQ(f.FDSP->text(), "24000");
}

TEST_F(Form1Test, ClosingAndDestroyingTheWindowStopsThePlayback) {
  TForm1& f = Make();
  Show();
  Play(2);
  f.close();
  form_.reset();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(state_->open);
  EXPECT_TRUE(state_->destroyed);
}

}  // namespace
