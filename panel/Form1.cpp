#include "panel/Form1.h"

#include <QActionGroup>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QPushButton>
#include <cstdio>

#include "audio/AudioIO.h"
#include "audio/inputsession.h"
#include "audio/playbacksupervisor.h"
#include "audio/waveoutadapter.h"
#include "dsp/dspfil.h"
#include "dsp/synth.h"
#include "engine/generatorcontrol.h"
#include "panel/benchmonitor.h"
#include "panel/benchsession.h"
#include "panel/benchwindow.h"
#include "panel/devicelist.h"
#include "panel/dpiscale.h"
#include "panel/fieldfit.h"
#include "panel/numformat.h"
#include "panel/spreadlabel.h"
#include "panel/trackbar.h"

namespace {

constexpr int kFrameRate = 48000;

QString Spaces(int n) { return QString(n, QLatin1Char(' ')); }

// The scale captions under the frequency and delay sliders: the end values at both edges and
// the direction marks in between, spaced out so they line up with the slider below.
QString FrequencyScaleCaption(int spacesAfterMin) {
  return QStringLiteral("-24000") + Spaces(spacesAfterMin) + QStringLiteral("<<<") + Spaces(3) +
         QStringLiteral("HZ") + Spaces(2) + QStringLiteral(">>>>") + Spaces(27) +
         QStringLiteral("24000");
}

QString DelayScaleCaption() {
  return QStringLiteral("-20us") + Spaces(28) + QStringLiteral("<<<") + Spaces(1) +
         QStringLiteral("DELAY") + Spaces(1) + QStringLiteral(">>>") + Spaces(25) +
         QStringLiteral("20us");
}

}  // namespace

TForm1::TForm1(QWidget* parent, double scale, const QString& outputDevice) : QWidget(parent) {
  const TDpiScale px = scale > 0 ? TDpiScale{scale} : TDpiScale::FromLogicalDpi(logicalDpiY());
  FScale = px.factor;

  setObjectName(QStringLiteral("Form1"));
  // A fixed dialog border: a title and a close box, neither minimise nor maximise, no resizing.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setWindowTitle(QStringLiteral("double tone IQ generator") + Spaces(5) +
                 QStringLiteral("0-24kHz") + Spaces(4) + QStringLiteral("by ZELKOV"));
  move(555, 480);
  setFixedSize(px(424), px(346));

  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);

  QFont sans = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  sans.setPixelSize(px(13));
  setFont(sans);
  QFont bigMono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  bigMono.setStyleHint(QFont::Monospace);
  bigMono.setPixelSize(px(30));
  bigMono.setBold(true);
  QFont bigSans = sans;
  bigSans.setPixelSize(px(30));
  bigSans.setBold(true);

  auto label = [&](const char* name, const QRect& rect, const QString& caption) {
    auto* l = new TSpreadLabel(caption, this);
    l->setObjectName(QLatin1String(name));
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setGeometry(rect);
    return l;
  };
  auto button = [&](const char* name, const QRect& rect, const QString& caption) {
    auto* b = new QPushButton(caption, this);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(rect);
    return b;
  };
  auto slider = [&](const char* name, Qt::Orientation orientation, const QRect& rect, int min,
                    int max, int position, int tickEvery) {
    auto* t = new TTrackBar(orientation, this);
    t->setObjectName(QLatin1String(name));
    t->setGeometry(rect);
    t->setRange(min, max);
    t->setPosition(position);
    t->setSingleStep(1);
    t->setPageStep(tickEvery);
    t->setTickInterval(tickEvery);
    t->setTickPosition(orientation == Qt::Horizontal ? QSlider::TicksBelow : QSlider::TicksRight);
    // A trackbar has no filled part: a level drawn from the minimum end would make the
    // amplitude sliders look full at 0 % and the frequency sliders look like gauges.
    QPalette noFill = t->palette();
    noFill.setColor(QPalette::Highlight, noFill.color(QPalette::Button));
    t->setPalette(noFill);
    if (orientation == Qt::Vertical) {
      // Minimum at the top, so the amplitude sliders read MAX at the top; the arrow keys and
      // the wheel then move the thumb the way they point.
      t->setInvertedAppearance(true);
      t->setInvertedControls(true);
    }
    return t;
  };
  auto edit = [&](const char* name, const QRect& rect, const QString& text, const QFont& font) {
    auto* e = new QLineEdit(text, this);
    e->setObjectName(QLatin1String(name));
    e->setFont(font);
    e->setGeometry(rect);
    return e;
  };

  Label1 = label("Label1", px.Rect(16, 89, 324, 16), FrequencyScaleCaption(29));
  Label2 = label("Label2", px.Rect(377, 16, 28, 16), QStringLiteral("MAX"));
  Label3 = label("Label3", px.Rect(377, 80, 24, 16), QStringLiteral("MIN"));
  Label4 = label("Label4", px.Rect(16, 153, 321, 16), FrequencyScaleCaption(28));
  Label5 = label("Label5", px.Rect(377, 192, 24, 16), QStringLiteral("MIN"));
  Label6 = label("Label6", px.Rect(377, 112, 28, 16), QStringLiteral("MAX"));
  Label7 = label("Label7", px.Rect(20, 256, 311, 16), DelayScaleCaption());
  Button2 = button("Button2", px.Rect(249, 9, 88, 40), QStringLiteral("STOP"));
  Button1 = button("Button1", px.Rect(16, 9, 97, 40), QStringLiteral("START"));
  TrackBar1 =
      slider("TrackBar1", Qt::Horizontal, px.Rect(9, 57, 336, 32), -24000, 24000, 1000, 1000);
  FDSP = edit("FDSP", px.Rect(128, 9, 105, 43), QStringLiteral("1000"), bigMono);
  TrackBar2 = slider("TrackBar2", Qt::Vertical, px.Rect(345, 112, 32, 89), 0, 100, 100, 10);
  TrackBar3 = slider("TrackBar3", Qt::Horizontal, px.Rect(9, 112, 336, 33), -24000, 24000, 0, 1000);
  fdsp2 = edit("fdsp2", px.Rect(128, 176, 105, 43), QStringLiteral("0"), bigMono);
  TrackBar4 = slider("TrackBar4", Qt::Vertical, px.Rect(345, 9, 32, 88), 0, 100, 0, 10);
  deltrb = slider("deltrb", Qt::Horizontal, px.Rect(12, 228, 333, 25), -200, 200, 0, 10);
  deledt = edit("deledt", px.Rect(120, 280, 129, 44), QStringLiteral("0"), bigSans);
  // At their laid-out sizes the fields are a few pixels too narrow for their widest values in
  // the faces a Linux desktop has.
  FitFontToTexts(FDSP, {FrequencyText(TrackBar1->minimum()), FrequencyText(TrackBar1->maximum())});
  FitFontToTexts(fdsp2, {FrequencyText(TrackBar3->minimum()), FrequencyText(TrackBar3->maximum())});
  QStringList delays;
  for (int p = deltrb->minimum(); p <= deltrb->maximum(); ++p) delays << DelayText(p);
  FitFontToTexts(deledt, delays);

  const QWidget* tabOrder[] = {Button2,   Button1, TrackBar1, FDSP,   TrackBar2,
                               TrackBar3, fdsp2,   TrackBar4, deltrb, deledt};
  for (std::size_t i = 1; i < std::size(tabOrder); ++i)
    setTabOrder(const_cast<QWidget*>(tabOrder[i - 1]), const_cast<QWidget*>(tabOrder[i]));

  AudioOut1 = new TAudioOut(this);
  AudioOut1->setObjectName(QStringLiteral("AudioOut1"));
  AudioOut1->setBufferSize(22000);
  AudioOut1->setFrameRate(kFrameRate);
  AudioOut1->setStereo(true);
  AudioOut1->setPaused(true);

  // In the free strip along the bottom, right-aligned, so it reads at the bottom right corner;
  // empty (and so invisible) while all is well.
  StatusLine = new QLabel(this);
  StatusLine->setObjectName(QStringLiteral("StatusLine"));
  StatusLine->setTextFormat(Qt::PlainText);
  StatusLine->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QFont small = sans;
  small.setPixelSize(px(11));
  StatusLine->setFont(small);
  StatusLine->setGeometry(px.Rect(8, 327, 408, 16));

  Supervisor = new PlaybackSupervisor(&AudioOut1, outputDevice, this);
  Supervisor->setObjectName(QStringLiteral("Supervisor"));
  connect(Supervisor, &PlaybackSupervisor::statusChanged, this, &TForm1::ShowStatus);
  // The bench records from the sound server, when the output plays through one.
  if (Supervisor->adapter() != nullptr) {
    Input = new InputSession(this);
    Input->setObjectName(QStringLiteral("Input"));
  }

  // Right click on the background, the menu key or Shift+F10.
  ContextMenu = new QMenu(this);
  OutputDeviceMenu = ContextMenu->addMenu(QStringLiteral("Output device"));
  connect(OutputDeviceMenu, &QMenu::aboutToShow, this, &TForm1::FillOutputDeviceMenu);
  BenchAction =
      ContextMenu->addAction(QStringLiteral("Test bench\u2026"), this, &TForm1::OpenBench);
  PreciseAction = ContextMenu->addAction(QStringLiteral("Precise synthesis"));
  PreciseAction->setCheckable(true);
  connect(PreciseAction, &QAction::toggled, this, &TForm1::SetPreciseSynthesis);
  Generator = new TGeneratorControl(&AudioOut1, this);
  Generator->SetDirectOutput(Supervisor->adapter());

  // Handlers are attached only now, so the positions set above run none of them. The
  // supervisor hears of START and STOP after the handlers have done their part.
  connect(Button2, &QPushButton::clicked, this, &TForm1::StopClicked);
  connect(Button1, &QPushButton::clicked, this, &TForm1::StartClicked);
  TrackBar1->setOnChange([this](QObject* s) {
    TrackBar1change(s);
    ClassicMoved();
  });
  TrackBar2->setOnChange([this](QObject* s) {
    TrackBar2change(s);
    ClassicMoved();
  });
  TrackBar3->setOnChange([this](QObject* s) {
    TrackBar3Change(s);
    ClassicMoved();
  });
  TrackBar4->setOnChange([this](QObject* s) {
    TrackBar4Change(s);
    ClassicMoved();
  });
  deltrb->setOnChange([this](QObject* s) {
    deltrbChange(s);
    ClassicMoved();
  });
  AudioOut1->setOnFillBuffer([this](std::uint8_t* Buffer, std::int32_t& Size) {
    return AudioOut1FillBuffer(Buffer, Size);
  });

  FormCreate(this);
  // Says at once whether the start-up's playback began.
  Supervisor->started();
}

TForm1::~TForm1() {
  // The bench goes first: closing it hands the generator back while everything still exists.
  delete Bench;
  // Nothing restarts the playback while it is taken down.
  delete Supervisor;
  Supervisor = nullptr;
  // The engine goes first, while the window it reports to and the fill handler still exist.
  delete AudioOut1;
  AudioOut1 = nullptr;
}

void TForm1::SetRemoteStatus(const QString& text) {
  FRemoteStatus = text;
  ShowStatus(Supervisor->status());
}

void TForm1::ShowStatus(const QString& text) {
  // The sound system's news first; while all is well, the remote control's port, or who is in
  // charge of the generator.
  if (text.isEmpty() && !FRemoteStatus.isEmpty()) {
    StatusLine->setText(FRemoteStatus);
    StatusLine->setToolTip(FRemoteStatus);
    return;
  }
  if (text.isEmpty() && Generator != nullptr && Generator->BenchInCharge()) {
    const QString bench = BenchInChargeText();
    StatusLine->setText(bench);
    StatusLine->setToolTip(bench);
    return;
  }
  // One line: a long device name is cut short here, and shown whole in the tooltip.
  const QFontMetrics metrics(StatusLine->font());
  StatusLine->setText(metrics.elidedText(text, Qt::ElideMiddle, StatusLine->width()));
  StatusLine->setToolTip(text);
  if (!text.isEmpty()) {
    const QByteArray line = text.toLocal8Bit();
    std::fprintf(stderr, "iqtone: %s\n", line.constData());
    std::fflush(stderr);
  }
}

void TForm1::FillOutputDeviceMenu() {
  OutputDeviceMenu->clear();
  qDeleteAll(OutputDeviceMenu->findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly));
  auto* group = new QActionGroup(OutputDeviceMenu);
  group->setExclusive(true);
  const DeviceList list = OutputDeviceList(*Supervisor);
  for (qsizetype i = 0; i < list.entries.size(); ++i) {
    const DeviceList::Entry& e = list.entries[i];
    QAction* item = OutputDeviceMenu->addAction(e.label);
    item->setCheckable(true);
    item->setActionGroup(group);
    item->setData(e.name);
    item->setChecked(i == list.current);
    // A chosen device that is not there now is shown, greyed.
    item->setEnabled(e.present);
    connect(item, &QAction::triggered, this, [this, name = e.name] { ChooseOutputDevice(name); });
  }
}

void TForm1::ChooseOutputDevice(const QString& name) {
  Supervisor->chooseOutputDevice(name);
  emit OutputDeviceChosen(name);
}

void TForm1::contextMenuEvent(QContextMenuEvent* event) {
  ContextMenu->popup(event->globalPos());
  event->accept();
}

QString TForm1::BenchInChargeText() {
  return QStringLiteral("The test bench is in charge \u2014 close it to play these settings");
}

void TForm1::StartClicked() {
  Button1Click(Button1);
  Supervisor->started();
}

void TForm1::StopClicked() {
  Button2Click(Button2);
  Supervisor->stopped();
}

void TForm1::ClassicMoved() { Generator->ClassicChanged(deltrb->Position()); }

void TForm1::SetPreciseSynthesis(bool on) { Generator->SetClassicPrecise(on, deltrb->Position()); }

void TForm1::SetClassicControlsEnabled(bool enabled) {
  const QString tip = enabled ? QString() : BenchInChargeText();
  for (QWidget* w :
       std::initializer_list<QWidget*>{Button1, Button2, TrackBar1, TrackBar2, TrackBar3, TrackBar4,
                                       deltrb, FDSP, fdsp2, deledt}) {
    w->setEnabled(enabled);
    w->setToolTip(tip);
  }
  PreciseAction->setEnabled(enabled);
  ShowStatus(Supervisor->status());
}

void TForm1::OpenBench() {
  if (Bench) {
    Bench->raise();
    Bench->activateWindow();
    return;
  }
  auto* session = new TBenchSession(Generator, Supervisor, Input, FInputDevice, this);
  connect(session, &TBenchSession::inputDeviceChosen, this, [this](const QString& name) {
    if (name == FInputDevice) return;
    FInputDevice = name;
    emit InputDeviceChosen(name);
  });
  Bench = session->Window();
  BenchMonitor = session->Monitor();
  connect(Bench, &TBenchWindow::outputDeviceChosen, this, &TForm1::ChooseOutputDevice);
  connect(Bench, &TBenchWindow::startClicked, this, &TForm1::StartClicked);
  connect(Bench, &TBenchWindow::stopClicked, this, &TForm1::StopClicked);
  connect(Bench, &TBenchWindow::closed, this, &TForm1::BenchClosed);
  // The classic controls wait while the bench is in charge.
  SetClassicControlsEnabled(false);
  Bench->show();
}

void TForm1::BenchClosed() {
  Generator->BenchReleases(deltrb->Position());
  SetClassicControlsEnabled(true);
}

void TForm1::StartAudio() {
  // A start refused because the device is already open is the normal START while playing;
  // any other failure means silence, and the window says nothing about it, so a user who
  // started us from a terminal learns why there is no sound.
  const bool wasOpen = AudioOut1->DeviceOpen();
  if (!AudioOut1->Start(&AudioOut1) && !wasOpen) {
    const QByteArray why = AudioOut1->LastError().toLocal8Bit();
    std::fprintf(stderr, "iqtone: %s\n", why.constData());
    std::fflush(stderr);
  }
}

void TForm1::ShowDelayAndDesign() {
  const int p = deltrb->Position();
  deledt->setText(DelayText(p));
  DesignFilterPair(p, kFrameRate, coef1, coef2);
}

void TForm1::FormCreate(QObject*) {
  // Started while paused, so all buffers are filled (silently: nothing is set yet) and queued
  // before the first one sounds.
  StartAudio();
  AudioOut1->setPaused(false);
  toneState.ampl1 = 100;
  toneState.freq1 = 1000;
  ShowDelayAndDesign();
}

void TForm1::Button1Click(QObject*) {
  // While the device is open the start is refused, so this only pauses and resumes it.
  AudioOut1->setPaused(true);
  StartAudio();
  AudioOut1->setPaused(false);
}

void TForm1::Button2Click(QObject*) { AudioOut1->StopNow(); }

void TForm1::TrackBar1change(QObject*) {
  toneState.freq1 = TrackBar1->Position();
  FDSP->setText(FrequencyText(toneState.freq1));
}

void TForm1::TrackBar3Change(QObject*) {
  toneState.freq2 = TrackBar3->Position();
  fdsp2->setText(FrequencyText(toneState.freq2));
}

void TForm1::TrackBar4Change(QObject*) { toneState.ampl1 = 100 - TrackBar4->Position(); }

void TForm1::TrackBar2change(QObject*) { toneState.ampl2 = 100 - TrackBar2->Position(); }

void TForm1::deltrbChange(QObject*) { ShowDelayAndDesign(); }

bool TForm1::AudioOut1FillBuffer(std::uint8_t* Buffer, std::int32_t& Size) {
  return Generator->Fill(Buffer, Size);
}
