// The generator window on the production adapter over the scripted backend: what it shows, what
// its controls set, what it plays, and how START and STOP drive the playback.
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
#include <string>
#include <vector>

#include "audio/AudioIO.h"
#include "audio/scripted/scriptedsoundsystem.h"
#include "audio/waveout.h"
#include "dsp/dspfil.h"
#include "dsp/synth.h"
#include "panel/Form1.h"
#include "panel/trackbar.h"
#include "signal_measure.h"
#include "slider_geometry.h"

namespace {

constexpr int kBufferBytes = 22000;
constexpr double kQuarterTurn = M_PI / 2;

class Form1Test : public testing::Test {
 protected:
  using Log = std::vector<std::string>;

  void SetUp() override {
    // The generator's settings and filters are process-wide: every window starts from zero.
    toneState = ToneState{};
    for (double* a : {coef1, coef2, dline1, dline2}) std::fill(a, a + kFilterCapacity, 0.0);
    savedLocale_ = QLocale();
    QLocale::setDefault(QLocale::c());
  }

  void TearDown() override {
    form_.reset();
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

  // The playback's stream as the card sees it (null before its first open).
  std::shared_ptr<ScriptedStream::State> Stream() const { return sound_.outputState(); }
  const Log& StreamLog() const { return Stream()->log; }
  long Opens() const {
    return Stream() ? std::count(StreamLog().begin(), StreamLog().end(), std::string("open")) : 0;
  }
  // Started held: since the log's line `from`, the stream opened and was held before it first
  // ran, and the component queued all its buffers meanwhile.
  void ExpectStartedHeld(std::size_t from) const {
    const Log added(StreamLog().begin() + static_cast<std::ptrdiff_t>(from), StreamLog().end());
    EXPECT_EQ(added, Log({"open", "pause", "start"}));
    EXPECT_EQ(form_->AudioOut1->QueuedCount(), form_->AudioOut1->NumBuffers());
    EXPECT_TRUE(Stream()->running);
  }

  // Lets the card take n buffers' worth of frames, so the window refills the buffers it gave.
  void Play(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(sound_.play(kBufferBytes / 4), kBufferBytes / 4u) << i;
  }

  void Key(QWidget* w, Qt::Key key, int times = 1) {
    for (int i = 0; i < times; ++i) QTest::keyClick(w, key);
  }

  // The i-th buffer's worth of what the card took; Played(-1) the last one.
  QByteArray Played(int i) const {
    const auto& played = Stream()->played;
    const std::size_t buffers = played.size() / kBufferBytes;
    const std::size_t at = i < 0 ? buffers - 1 : static_cast<std::size_t>(i);
    EXPECT_LT(at, buffers);
    return QByteArray(reinterpret_cast<const char*>(played.data()) + at * kBufferBytes,
                      kBufferBytes);
  }
  std::size_t PlayedBuffers() const { return Stream()->played.size() / kBufferBytes; }

  iqtone::audio::ScriptedSoundSystem sound_;  // before the window, which plays into it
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

  ASSERT_NE(Stream(), nullptr);
  EXPECT_EQ(Opens(), 1);
  EXPECT_EQ(Stream()->config.format,
            (iqtone::audio::StreamFormat{48000, 2, iqtone::audio::Encoding::kS16}));
  // All four buffers were queued while the stream was held, before any tone was set, and the
  // output runs now.
  ExpectStartedHeld(0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(form_->AudioOut1->Header(i)->dwBufferLength,
              static_cast<std::uint32_t>(kBufferBytes));
  }
  Play(4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(AllZero(Played(i))) << "pre-filled buffer " << i << " is not silent";
  }

  // Each finished buffer is refilled with the tone: 1 kHz, sine left, cosine right a quarter
  // period ahead, peak 16000, and continuous from one buffer into the next.
  Play(3);
  ASSERT_EQ(PlayedBuffers(), 7u);
  const auto tone = Concat({Played(5), Played(6)});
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
    // Buffers filled from now on use the new filters: the second after the four queued.
    Play(6);
    const auto frames = DecodeFrames(Played(-1));
    const auto ph = PhasesAt(frames, 200, 200 + 4800, 1000.0);
    EXPECT_NEAR(ph.RightMinusLeft(), kQuarterTurn + c.extraLead, 0.01);
  }
}

TEST_F(Form1Test, StartWhilePlayingOnlyPausesAndResumes) {
  TForm1& f = Make();
  Show();
  Play(1);
  const auto logBefore = StreamLog().size();
  testing::internal::CaptureStderr();
  QTest::mouseClick(f.Button1, Qt::LeftButton);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("iqtone:"), std::string::npos) << err;
  EXPECT_EQ(Opens(), 1);
  const Log added(StreamLog().begin() + static_cast<std::ptrdiff_t>(logBefore), StreamLog().end());
  EXPECT_EQ(added, Log({"pause", "start"}));
  EXPECT_TRUE(Stream()->open);
  EXPECT_TRUE(Stream()->running);
  // And it keeps playing.
  const auto played = PlayedBuffers();
  Play(2);
  EXPECT_EQ(PlayedBuffers(), played + 2);
  EXPECT_EQ(Stream()->underruns, 0u);
}

TEST_F(Form1Test, StopThenStartContinuesTheTone) {
  TForm1& f = Make();
  Show();
  Play(3);
  QTest::mouseClick(f.Button2, Qt::LeftButton);
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(Stream()->open);
  const auto before = PlayedBuffers();
  const auto logBefore = StreamLog().size();
  const auto last = DecodeFrames(Played(-1));

  QTest::mouseClick(f.Button1, Qt::LeftButton);
  EXPECT_EQ(Opens(), 2);
  ExpectStartedHeld(logBefore);
  Play(1);
  ASSERT_EQ(PlayedBuffers(), before + 1);
  const auto next = DecodeFrames(Played(-1));
  // The buffers STOP discarded were computed already: the tone goes on after the last of them,
  // four buffers' turn and one frame's across the gap, at full level: no restart of phase or
  // filters.
  const double turn = 2 * M_PI * 1000.0 * (4 * kBufferBytes / 4 + 1) / 48000;
  const double step =
      std::arg(Iq(next.front()) * std::conj(Iq(last.back())) * std::polar(1.0, -turn));
  EXPECT_NEAR(step, 0.0, 0.01);
  EXPECT_NEAR(std::abs(Iq(next.front())), 16000, 300);
  EXPECT_NEAR(RotationHz(next, 0, next.size()), 1000.0, 0.5);
}

TEST_F(Form1Test, WithoutADeviceTheWindowWorksAndEveryStartTriesAgain) {
  // A server that is there refuses the start-up's open and the first START's.
  sound_.backend().failOpens(iqtone::audio::StreamError::kOther, 2);
  // What the adapter says of an error the server gave no reason for.
  const std::string line = "iqtone: " + WaveOutErrorText(MMSYSERR_ERROR).toStdString() + "\n";
  auto lines = [&](const std::string& err) {
    int n = 0;
    for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
    return n;
  };
  testing::internal::CaptureStderr();
  TForm1& f = Make();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines(err), 1) << err;
  ASSERT_NE(Stream(), nullptr);
  EXPECT_EQ(Opens(), 1);
  EXPECT_FALSE(Stream()->open);
  EXPECT_EQ(f.AudioOut1->QueuedCount(), 0);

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
  EXPECT_EQ(Opens(), 2);
  EXPECT_FALSE(Stream()->open);

  // The server takes it now: the next START plays.
  const auto logBefore = StreamLog().size();
  testing::internal::CaptureStderr();
  QTest::mouseClick(f.Button1, Qt::LeftButton);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(line), std::string::npos) << err;
  EXPECT_EQ(Opens(), 3);
  ExpectStartedHeld(logBefore);
  EXPECT_TRUE(Stream()->played.empty());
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
  const auto stream = Stream();
  f.close();
  form_.reset();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(stream->open);
  EXPECT_TRUE(sound_.backend().streams(iqtone::audio::Direction::kOutput).empty())
      << "the stream outlived the window";
}

}  // namespace
