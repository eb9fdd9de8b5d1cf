// The window's fixed layout: every control's kind, place, size, caption and settings at 120
// pixels per inch, the tab order, the window's border, caption and fonts, and the scaling to
// other resolutions.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "audio/AudioIO.h"
#include "audio/scripted/scriptedsoundsystem.h"
#include "dsp/synth.h"
#include "panel/Form1.h"
#include "panel/numformat.h"
#include "panel/spreadlabel.h"
#include "panel/trackbar.h"

namespace {

std::string Sp(int n) { return std::string(std::size_t(n), ' '); }

struct ControlLayout {
  const char* name;
  const char* kind;  // label, button, hslider, vslider, edit
  int left, top, width, height;
  std::string caption;  // caption or text; empty for sliders
};

const std::string kFreq1Scale =
    "-24000" + Sp(29) + "<<<" + Sp(3) + "HZ" + Sp(2) + ">>>>" + Sp(27) + "24000";
const std::string kFreq2Scale =
    "-24000" + Sp(28) + "<<<" + Sp(3) + "HZ" + Sp(2) + ">>>>" + Sp(27) + "24000";
const std::string kDelayScale =
    "-20us" + Sp(28) + "<<<" + Sp(1) + "DELAY" + Sp(1) + ">>>" + Sp(25) + "20us";

// In the order of creation. The edit fields' texts are those of the description, before the
// window's start-up replaces the delay text.
const ControlLayout kControls[] = {
    {"Label1", "label", 16, 89, 324, 16, kFreq1Scale},
    {"Label2", "label", 377, 16, 28, 16, "MAX"},
    {"Label3", "label", 377, 80, 24, 16, "MIN"},
    {"Label4", "label", 16, 153, 321, 16, kFreq2Scale},
    {"Label5", "label", 377, 192, 24, 16, "MIN"},
    {"Label6", "label", 377, 112, 28, 16, "MAX"},
    {"Label7", "label", 20, 256, 311, 16, kDelayScale},
    {"Button2", "button", 249, 9, 88, 40, "STOP"},
    {"Button1", "button", 16, 9, 97, 40, "START"},
    {"TrackBar1", "hslider", 9, 57, 336, 32, ""},
    {"FDSP", "edit", 128, 9, 105, 43, "1000"},
    {"TrackBar2", "vslider", 345, 112, 32, 89, ""},
    {"TrackBar3", "hslider", 9, 112, 336, 33, ""},
    {"fdsp2", "edit", 128, 176, 105, 43, "0"},
    {"TrackBar4", "vslider", 345, 9, 32, 88, ""},
    {"deltrb", "hslider", 12, 228, 333, 25, ""},
    {"deledt", "edit", 120, 280, 129, 44, "0 us"},
};

struct SliderSettings {
  const char* name;
  int min, max, position, tick;
};

const SliderSettings kSliders[] = {
    {"TrackBar1", -24000, 24000, 1000, 1000},
    {"TrackBar2", 0, 100, 100, 10},
    {"TrackBar3", -24000, 24000, 0, 1000},
    {"TrackBar4", 0, 100, 0, 10},
    {"deltrb", -200, 200, 0, 10},
};

// Judged by the face as drawn: narrow and wide letters take the same room.
bool Monospaced(const QFont& font) {
  const QFontMetrics m(font);
  return m.horizontalAdvance(QLatin1Char('i')) == m.horizontalAdvance(QLatin1Char('W')) &&
         m.horizontalAdvance(QLatin1Char('1')) == m.horizontalAdvance(QLatin1Char('W'));
}

class Layout : public testing::Test {
 protected:
  void SetUp() override { toneState = ToneState{}; }
  void TearDown() override { form_.reset(); }
  TForm1& Make(double scale) {
    form_ = std::make_unique<TForm1>(nullptr, scale);
    return *form_;
  }
  iqtone::audio::ScriptedSoundSystem sound_;  // before the window, which plays into it
  std::unique_ptr<TForm1> form_;
};

TEST_F(Layout, ControlsAtOneHundredTwentyDpi) {
  TForm1& f = Make(1.0);
  QStringList created;
  for (QObject* child : f.children())
    if (!child->objectName().isEmpty()) created << child->objectName();
  QStringList expected;
  for (const auto& c : kControls) expected << c.name;
  expected << "AudioOut1";
  EXPECT_EQ(created.mid(0, expected.size()), expected);

  for (const auto& c : kControls) {
    SCOPED_TRACE(c.name);
    auto* w = f.findChild<QWidget*>(c.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), QRect(c.left, c.top, c.width, c.height));
    const std::string kind = c.kind;
    if (kind == "label") {
      auto* l = qobject_cast<QLabel*>(w);
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(l->text().toStdString(), c.caption);
      EXPECT_EQ(l->textFormat(), Qt::PlainText);
    } else if (kind == "button") {
      auto* b = qobject_cast<QPushButton*>(w);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->text().toStdString(), c.caption);
    } else if (kind == "edit") {
      auto* e = qobject_cast<QLineEdit*>(w);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->text().toStdString(), c.caption);
      EXPECT_FALSE(e->isReadOnly());
    } else {
      auto* s = qobject_cast<QSlider*>(w);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->orientation(), kind == "hslider" ? Qt::Horizontal : Qt::Vertical);
      EXPECT_EQ(s->tickPosition(), kind == "hslider" ? QSlider::TicksBelow : QSlider::TicksRight);
      // Vertical sliders have their minimum at the top.
      EXPECT_EQ(s->invertedAppearance(), kind == "vslider");
    }
  }

  for (const auto& s : kSliders) {
    SCOPED_TRACE(s.name);
    auto* slider = f.findChild<QSlider*>(s.name);
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->minimum(), s.min);
    EXPECT_EQ(slider->maximum(), s.max);
    EXPECT_EQ(slider->value(), s.position);
    EXPECT_EQ(slider->tickInterval(), s.tick);
  }

  EXPECT_EQ(f.objectName(), "Form1");
  EXPECT_EQ(f.AudioOut1->objectName(), "AudioOut1");
  EXPECT_EQ(f.AudioOut1->parent(), &f);
  EXPECT_EQ(f.AudioOut1->BufferSize(), 22000);
  EXPECT_EQ(f.AudioOut1->FrameRate(), 48000);
  EXPECT_TRUE(f.AudioOut1->Stereo());
  EXPECT_FALSE(f.AudioOut1->Paused());
}

// Every caption fits its label, whatever face the system has; the scale captions span theirs,
// so their end values sit under the sliders' ends.
void ExpectCaptionFits(const QLabel* label, bool spans) {
  SCOPED_TRACE(label->objectName().toStdString());
  const auto* l = dynamic_cast<const TSpreadLabel*>(label);
  ASSERT_NE(l, nullptr);
  const auto words = l->WordLayout().words;
  QStringList texts;
  for (const auto& w : words) texts << w.text;
  EXPECT_EQ(texts, l->text().split(QLatin1Char(' '), Qt::SkipEmptyParts));
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.front().left, 0.0);
  const double room = l->contentsRect().width();
  EXPECT_LE(words.back().left + words.back().width, room + 0.01);
  if (spans) {
    EXPECT_GE(words.back().left + words.back().width, room - 1.0);
  }
  for (std::size_t i = 1; i < words.size(); ++i)
    EXPECT_GT(words[i].left, words[i - 1].left + words[i - 1].width);
}

TEST_F(Layout, CaptionsFitTheirLabels) {
  for (double scale : {1.0, 0.8, 1.5}) {
    SCOPED_TRACE(scale);
    TForm1& f = Make(scale);
    for (QLabel* l : {f.Label1, f.Label4, f.Label7}) ExpectCaptionFits(l, true);
    for (QLabel* l : {f.Label2, f.Label3, f.Label5, f.Label6}) ExpectCaptionFits(l, false);
    form_.reset();
  }
}

// How many pixels at the start of `text` the field hides, as its own painting lays it out: a
// field scrolls a text that does not fit so that its end (where the cursor goes) stays in view.
double HiddenStart(QLineEdit* field, const QString& text) {
  field->setText(text);
  field->home(false);
  (void)field->grab();  // painting is where the field decides how far to scroll
  const int start = field->inputMethodQuery(Qt::ImCursorRectangle).toRect().left();
  field->end(false);
  (void)field->grab();
  const int end = field->inputMethodQuery(Qt::ImCursorRectangle).toRect().left();
  return start + QFontMetricsF(field->font()).horizontalAdvance(text) - end;
}

// The text among a field's values that takes the most room in its font.
QString Widest(const QLineEdit* field, int from, int to, const std::function<QString(int)>& text) {
  const QFontMetricsF metrics(field->font());
  QString widest;
  double width = -1;
  for (int v = from; v <= to; ++v) {
    const QString t = text(v);
    if (metrics.horizontalAdvance(t) > width) {
      width = metrics.horizontalAdvance(t);
      widest = t;
    }
  }
  return widest;
}

TEST_F(Layout, EveryValueShowsWholeInItsField) {
  for (double scale : {1.0, 0.8, 1.5}) {
    SCOPED_TRACE(scale);
    TForm1& f = Make(scale);
    struct Case {
      QLineEdit* field;
      QStringList texts;
    };
    const Case cases[] = {
        {f.FDSP, {"-24000", "24000", Widest(f.FDSP, -24000, 24000, FrequencyText)}},
        {f.fdsp2, {"-24000", "24000", Widest(f.fdsp2, -24000, 24000, FrequencyText)}},
        {f.deledt,
         {DelayText(-200), DelayText(200),
          Widest(f.deledt, -200, 200, [](int p) { return DelayText(p); })}},
    };
    for (const Case& c : cases) {
      for (const QString& text : c.texts) {
        SCOPED_TRACE(c.field->objectName().toStdString() + " showing " + text.toStdString());
        EXPECT_LT(HiddenStart(c.field, text), 1.0);
      }
    }
    form_.reset();
  }
}

// The status line sits in the free strip along the bottom, inside the window, clear of every
// control at every scale, in small text, and says nothing while all is well.
TEST_F(Layout, StatusLineFitsTheFreeSpaceAtTheBottom) {
  for (double scale : {1.0, 0.8, 1.5}) {
    SCOPED_TRACE(scale);
    TForm1& f = Make(scale);
    ASSERT_NE(f.StatusLine, nullptr);
    const QRect line = f.StatusLine->geometry();
    const auto round = [scale](int v) { return int(std::lround(v * scale)); };
    EXPECT_EQ(line, QRect(QPoint(round(8), round(327)), QPoint(round(416) - 1, round(343) - 1)));
    EXPECT_TRUE(f.rect().contains(line));
    for (const auto& c : kControls) {
      auto* w = f.findChild<QWidget*>(c.name);
      ASSERT_NE(w, nullptr);
      EXPECT_FALSE(line.intersects(w->geometry())) << c.name;
    }
    EXPECT_TRUE(f.StatusLine->text().isEmpty());
    EXPECT_LT(f.StatusLine->font().pixelSize(), f.font().pixelSize());
    // One line of the small text fits its height.
    EXPECT_LE(QFontMetrics(f.StatusLine->font()).height(), line.height());
    form_.reset();
  }
}

TEST_F(Layout, TabOrder) {
  TForm1& f = Make(1.0);
  const QStringList expected = {"Button2",   "Button1", "TrackBar1", "FDSP",   "TrackBar2",
                                "TrackBar3", "fdsp2",   "TrackBar4", "deltrb", "deledt"};
  QStringList order;
  QWidget* w = f.Button2;
  for (int guard = 0; guard < 100 && order.size() < expected.size(); ++guard) {
    if (w->focusPolicy() & Qt::TabFocus) order << w->objectName();
    w = w->nextInFocusChain();
  }
  EXPECT_EQ(order, expected);
  // Tabbing on from the last one comes round to the first.
  w = f.deledt->nextInFocusChain();
  while (w != f.deledt && !(w->focusPolicy() & Qt::TabFocus)) w = w->nextInFocusChain();
  EXPECT_EQ(w, f.Button2);
}

TEST_F(Layout, WindowBorderCaptionAndFonts) {
  TForm1& f = Make(1.0);
  EXPECT_EQ(f.size(), QSize(424, 346));
  EXPECT_EQ(f.minimumSize(), f.maximumSize());
  EXPECT_EQ(f.windowTitle().toStdString(),
            "double tone IQ generator" + Sp(5) + "0-24kHz" + Sp(4) + "by ZELKOV");
  const Qt::WindowFlags flags = f.windowFlags();
  EXPECT_TRUE(flags & Qt::Window);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(f.palette().color(QPalette::Window), f.palette().color(QPalette::Button));

  EXPECT_EQ(f.font().pixelSize(), 13);
  EXPECT_FALSE(f.font().bold());
  EXPECT_EQ(f.Label1->font().pixelSize(), 13);
  EXPECT_EQ(f.Button1->font().pixelSize(), 13);
  for (QLineEdit* e : {f.FDSP, f.fdsp2}) {
    SCOPED_TRACE(e->objectName().toStdString());
    EXPECT_EQ(e->font().pixelSize(), 30);
    EXPECT_TRUE(e->font().bold());
    EXPECT_TRUE(Monospaced(e->font()));
  }
  EXPECT_EQ(f.deledt->font().pixelSize(), 30);
  EXPECT_TRUE(f.deledt->font().bold());
  EXPECT_FALSE(Monospaced(f.deledt->font()));
}

TEST_F(Layout, ScalesToTheScreensResolution) {
  // At 96 dpi every edge moves to 0.8 of its place, rounded.
  TForm1& f = Make(0.8);
  EXPECT_EQ(f.size(), QSize(339, 277));
  EXPECT_EQ(f.TrackBar1->geometry(), QRect(7, 46, 269, 25));  // 9,57 to 345,89
  EXPECT_EQ(f.TrackBar4->geometry(), QRect(276, 7, 26, 71));  // 345,9 to 377,97
  EXPECT_EQ(f.deledt->geometry(), QRect(96, 224, 103, 35));   // 120,280 to 249,324
  EXPECT_EQ(f.Label7->geometry(), QRect(16, 205, 249, 13));   // 20,256 to 331,272
  EXPECT_EQ(f.font().pixelSize(), 10);
  EXPECT_EQ(f.FDSP->font().pixelSize(), 24);

  // Without a scale the window takes the screen's logical resolution.
  form_.reset();
  TForm1& g = Make(0.0);
  const double dpi = QGuiApplication::primaryScreen()->logicalDotsPerInchY();
  EXPECT_EQ(g.width(), int(std::lround(424 * dpi / 120)));
  EXPECT_EQ(g.height(), int(std::lround(346 * dpi / 120)));
}

}  // namespace
