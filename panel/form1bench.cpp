// The classic window's side of the test bench: the context menu's "Test bench…" and "Precise
// synthesis", and the hand-over of the one generator between the window and the bench.
#include <QAction>
#include <QLineEdit>
#include <QPushButton>

#include "audio/AudioIO.h"
#include "audio/playbacksupervisor.h"
#include "panel/Form1.h"
#include "panel/benchmonitor.h"
#include "panel/benchreadouts.h"
#include "panel/benchwindow.h"
#include "panel/generatorcontrol.h"
#include "panel/spectrumview.h"
#include "panel/trackbar.h"

QString TForm1::BenchInChargeText() {
  return QStringLiteral("The test bench is in charge \u2014 close it to play these settings");
}

// The handler is called directly instead of clicking the button, so the bench can start playback
// through it while Button1 is disabled.
void TForm1::StartClicked() {
  Button1Click(Button1);
  Supervisor->started();
}

void TForm1::StopClicked() {
  Button2Click(Button2);
  Supervisor->stopped();
}

// The raw slider position goes along in tenths of a microsecond: 25 becomes a delay of 2.5 us. It
// changes the stream only in precise mode with no bench in charge.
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
  auto* bench = new TBenchWindow(this);
  bench->setAttribute(Qt::WA_DeleteOnClose);
  Bench = bench;
  auto* monitor = new TBenchMonitor(
      &Generator->Tap(), [this] { return Generator->Source().TakeClippedSamples(); }, bench);
  BenchMonitor = monitor;

  auto devices = [this, bench] {
    QList<QPair<QString, QString>> list;
    for (const PlaybackSupervisor::OutputDevice& d : Supervisor->outputDevices()) {
      list.append({d.name, d.description});
    }
    bench->SetOutputDevices(list, Supervisor->outputDevice());
  };
  // Run once by hand, since the signal connected next only tells of later changes. With the bench
  // as that connection's context, it ends when the bench is deleted.
  devices();
  connect(Supervisor, &PlaybackSupervisor::outputDevicesChanged, bench, devices);
  connect(bench, &TBenchWindow::outputDeviceChosen, this, [this](const QString& name) {
    Supervisor->chooseOutputDevice(name);
    emit OutputDeviceChosen(name);
  });
  // Every change goes through BenchTakes again: a new tone level carries on in the running stream,
  // while going from 48000 to 96000 frames/s closes the device and reopens it.
  connect(bench, &TBenchWindow::settingsChanged, Generator, &TGeneratorControl::BenchTakes);
  connect(bench, &TBenchWindow::startClicked, this, &TForm1::StartClicked);
  connect(bench, &TBenchWindow::stopClicked, this, &TForm1::StopClicked);
  connect(bench, &TBenchWindow::closed, this, &TForm1::BenchClosed);
  connect(bench, &TBenchWindow::averagingChanged, monitor, &TBenchMonitor::SetAveraging);
  // Connected before the bench takes the generator, so a layout change made by that takeover
  // already reaches the monitor.
  connect(Generator, &TGeneratorControl::layoutChanged, monitor,
          [monitor](std::int32_t rate, iqtone::dsp::SampleFormat format) {
            monitor->SetLayout(rate, format);
          });
  connect(monitor, &TBenchMonitor::spectrumReady, bench->Spectrum(), &TSpectrumView::SetSpectrum);
  connect(monitor, &TBenchMonitor::reportReady, bench->Readouts(), &TBenchReadouts::SetReport);
  monitor->SetAveraging(bench->Averaging());

  // The bench takes the generator with its own settings; the classic controls wait.
  Generator->BenchTakes(bench->Settings());
  // Needed because layoutChanged is emitted only when the device is set to a new layout: a bench
  // that opens with the rate and format already playing causes no signal. It has to follow
  // BenchTakes, which gives the source the bench's layout.
  monitor->SetLayout(Generator->Source().Rate(), Generator->Source().Format());
  SetClassicControlsEnabled(false);
  monitor->Start();
  bench->show();
}

// The monitor stops before the release, which may close the device and switch the stream to
// another layout. The classic controls come back last, once their own settings play again.
void TForm1::BenchClosed() {
  if (BenchMonitor) BenchMonitor->Stop();
  Generator->BenchReleases(deltrb->Position());
  SetClassicControlsEnabled(true);
}
