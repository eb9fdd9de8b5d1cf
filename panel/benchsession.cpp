#include "panel/benchsession.h"

#include "audio/playbacksupervisor.h"
#include "panel/benchmonitor.h"
#include "panel/benchreadouts.h"
#include "panel/benchwindow.h"
#include "panel/devicelist.h"
#include "panel/generatorcontrol.h"
#include "panel/spectrumview.h"

TBenchSession::TBenchSession(TGeneratorControl* generator, PlaybackSupervisor* supervisor,
                             QWidget* parent)
    : generator_(generator), supervisor_(supervisor), window_(new TBenchWindow(parent)) {
  window_->setAttribute(Qt::WA_DeleteOnClose);
  setParent(window_);
  monitor_ = new TBenchMonitor(
      &generator_->Tap(), [generator] { return generator->TakeClippedSamples(); }, window_);

  ShowDevices();
  connect(supervisor_, &PlaybackSupervisor::outputDevicesChanged, this,
          &TBenchSession::ShowDevices);
  connect(window_, &TBenchWindow::settingsChanged, generator_, &TGeneratorControl::BenchTakes);
  connect(window_, &TBenchWindow::averagingChanged, monitor_, &TBenchMonitor::SetAveraging);
  connect(generator_, &TGeneratorControl::layoutChanged, monitor_,
          [monitor = monitor_](std::int32_t rate, iqtone::dsp::SampleFormat format) {
            monitor->SetLayout(rate, format);
          });
  connect(monitor_, &TBenchMonitor::spectrumReady, window_->Spectrum(),
          &TSpectrumView::SetSpectrum);
  connect(monitor_, &TBenchMonitor::reportReady, window_->Readouts(), &TBenchReadouts::SetReport);
  connect(window_, &TBenchWindow::closed, monitor_, &TBenchMonitor::Stop);
  monitor_->SetAveraging(window_->Averaging());

  // The bench takes the generator with its own settings.
  generator_->BenchTakes(window_->Settings());
  monitor_->SetLayout(generator_->Source().Rate(), generator_->Source().Format());
  monitor_->Start();
}

void TBenchSession::ShowDevices() { window_->SetOutputDevices(OutputDeviceList(*supervisor_)); }
