/*
 * Wires an open bench window to the generator, the playback supervisor and an input session that
 * may be null. Settings go from the window to the generator; frames go from the generator's tap or
 * the input's ring to the monitor, whose spectra and reports go on to the views and readouts, with
 * the loop's clock offset and latency added last. Calibration and the linearity sweep share one
 * test for starting and one flag, which remembers that the output was stopped for a run and must
 * be started again at its end. Calls made while the constructor runs may find the two runners
 * still null.
 */
#include "panel/benchsession.h"

#include <QMessageBox>
#include <QTime>

#include "audio/inputsession.h"
#include "audio/playbacksupervisor.h"
#include "audio/soundsystem.h"
#include "engine/generatorcontrol.h"
#include "measure/clockoffset.h"
#include "panel/benchcalibration.h"
#include "panel/benchlinearity.h"
#include "panel/benchmonitor.h"
#include "panel/benchreadouts.h"
#include "panel/benchwindow.h"
#include "panel/correctdialog.h"
#include "panel/devicelist.h"
#include "panel/linearityview.h"
#include "panel/looplatencymeter.h"
#include "panel/profilecontrol.h"
#include "panel/spectrumview.h"
#include "panel/waterfallview.h"

TBenchSession::TBenchSession(TGeneratorControl* generator, PlaybackSupervisor* supervisor,
                             InputSession* input, const QString& inputChoice, QWidget* parent)
    : generator_(generator),
      supervisor_(supervisor),
      input_(input),
      inputChoice_(inputChoice),
      window_(new TBenchWindow(parent)),
      latency_(std::make_unique<LoopLatencyMeter>()) {
  window_->setAttribute(Qt::WA_DeleteOnClose);
  // As the window's child the session is deleted with it, and its own destruction drops its signal
  // connections.
  setParent(window_);
  monitor_ = new TBenchMonitor(
      &generator_->Tap(), [generator] { return generator->TakeClippedSamples(); }, window_);

  ShowDevices();
  connect(supervisor_, &PlaybackSupervisor::outputDevicesChanged, this,
          &TBenchSession::ShowDevices);
  connect(window_, &TBenchWindow::settingsChanged, generator_, &TGeneratorControl::BenchTakes);
  connect(window_, &TBenchWindow::averagingChanged, monitor_, &TBenchMonitor::SetAveraging);
  connect(window_, &TBenchWindow::holdChanged, monitor_, &TBenchMonitor::SetHold);
  // The input is told the new rate before Watch runs, because Watch reads the rate back from it
  // for the monitor's layout.
  connect(generator_, &TGeneratorControl::layoutChanged, this, [this](std::int32_t rate) {
    if (input_ != nullptr) input_->SetRate(rate);
    Watch();
  });
  connect(monitor_, &TBenchMonitor::spectrumReady, window_->Spectrum(), &TSpectrumView::SetBins);
  connect(monitor_, &TBenchMonitor::spectrumReady, window_->Waterfall(), &TWaterfallView::AddBins);
  // One span signal drives the monitor's zoom and the waterfall alike, so the two pictures stay
  // over the same frequencies.
  connect(window_->Spectrum(), &TSpectrumView::spanChanged, monitor_, &TBenchMonitor::SetZoom);
  connect(window_->Spectrum(), &TSpectrumView::spanChanged, window_->Waterfall(),
          &TWaterfallView::SetSpan);
  // Slots run in the order they were connected, so SetReport fills the readouts before ShowLoop
  // adds the clock and latency under them. Moving this line below the ShowLoop connection would
  // reverse that.
  connect(monitor_, &TBenchMonitor::reportReady, window_->Readouts(), &TBenchReadouts::SetReport);
  connect(monitor_, &TBenchMonitor::reportReady, window_->Spectrum(), &TSpectrumView::SetReport);
  // After the report is shown: what it says of the loop.
  connect(monitor_, &TBenchMonitor::reportReady, this, &TBenchSession::ShowLoop);
  connect(window_, &TBenchWindow::closed, monitor_, &TBenchMonitor::Stop);
  connect(window_, &TBenchWindow::showingChanged, this, &TBenchSession::Watch);
  connect(window_, &TBenchWindow::inputDeviceChosen, this, &TBenchSession::ChooseInput);
  monitor_->SetAveraging(window_->Averaging());

  if (input_ != nullptr) {
    connect(input_, &InputSession::sourcesChanged, this, &TBenchSession::ShowInputs);
    connect(input_, &InputSession::statusChanged, window_, &TBenchWindow::SetInputStatus);
    connect(input_, &InputSession::framesLostChanged, window_, &TBenchWindow::SetInputFramesLost);
    connect(input_, &InputSession::restarted, this, &TBenchSession::Watch);
    // Recording costs nothing once the bench is gone.
    connect(window_, &TBenchWindow::closed, input_, [input = input_] { input->SetEnabled(false); });
    // Set before ChooseInput below can switch recording on, so the rate is already known by then.
    input_->SetRate(generator_->Source().Rate());
  }
  ShowInputs();
  // Both runners are still null here, so this call leaves the calibrate button alone;
  // UpdateCalibrate is called further down once they exist. Nobody outside can hear the
  // inputDeviceChosen it emits, since the constructor has not returned.
  ChooseInput(inputChoice_);
  window_->ShowInputChosen(inputChoice_);

  calibration_ = new TBenchCalibration(window_);
  connect(window_->profile, &TProfileControl::calibrateClicked, this, &TBenchSession::Calibrate);
  connect(calibration_, &TBenchCalibration::succeeded, this, &TBenchSession::Calibrated);
  connect(calibration_, &TBenchCalibration::failed, this, &TBenchSession::CalibrationFailed);
  connect(calibration_, &TBenchCalibration::ended, this, &TBenchSession::CalibrationEnded);
  linearity_ = new TBenchLinearity(window_);
  connect(window_, &TBenchWindow::linearityClicked, this, &TBenchSession::ShowLinearity);
  connect(linearity_, &TBenchLinearity::succeeded, this, &TBenchSession::LinearityMeasured);
  connect(linearity_, &TBenchLinearity::failed, this, &TBenchSession::LinearityFailed);
  connect(linearity_, &TBenchLinearity::ended, this, &TBenchSession::RunEnded);
  connect(supervisor_, &PlaybackSupervisor::wantedChanged, this, &TBenchSession::UpdateCalibrate);
  UpdateCalibrate();
  connect(window_->profile, &TProfileControl::correctClicked, this, &TBenchSession::OpenCorrector);

  // The bench takes the generator with its own settings.
  generator_->BenchTakes(window_->Settings());
  // Comes after BenchTakes so that the rate and format read from the generator are those it has
  // with the bench's settings, and before Start so that the monitor has a ring to read.
  Watch();
  monitor_->Start();
}

// Defaulted here, where LoopLatencyMeter is a complete type: in the header it is merely declared,
// and unique_ptr could not delete it.
TBenchSession::~TBenchSession() = default;

void TBenchSession::ShowDevices() {
  window_->SetOutputDevices(OutputDeviceList(*supervisor_));
  UpdateCorrector();
}

// The list is rebuilt whole, so the current choice is passed along with the devices to be selected
// again. Without an input session it is built from no devices.
void TBenchSession::ShowInputs() {
  const std::vector<iqtone::audio::DeviceInfo> inputs =
      input_ != nullptr ? input_->System().devices(iqtone::audio::Direction::kInput)
                        : std::vector<iqtone::audio::DeviceInfo>();
  window_->SetInputDevices(InputDeviceList(inputs, inputChoice_));
  UpdateCorrector();
}

// An empty name means no input: the device is set to it and recording is switched off. Status and
// lost frames are read back here, so the window shows them without waiting for the next signal.
void TBenchSession::ChooseInput(const QString& name) {
  inputChoice_ = name;
  if (input_ != nullptr) {
    input_->SetDevice(name);
    input_->SetEnabled(!name.isEmpty());
    window_->SetInputStatus(input_->Status());
    window_->SetInputFramesLost(input_->FramesLost());
  }
  emit inputDeviceChosen(name);
  if (calibration_ != nullptr) UpdateCalibrate();
}

// Works out the clock offset from the tones the bench plays and those the report found, then hands
// it with both streams to the latency meter. A report on the generated stream says nothing of a
// loop, so it is left alone.
void TBenchSession::ShowLoop(const iqtone::measure::Report& report) {
  if (input_ == nullptr || window_->Showing() != TBenchWindow::Shown::kInput) return;
  const iqtone::dsp::PreciseSettings s = window_->Settings();
  std::vector<double> set;
  for (const iqtone::dsp::PreciseTone& t : {s.tone1, s.tone2}) {
    if (t.on) set.push_back(t.freqHz);
  }
  for (const iqtone::dsp::PreciseTone& t : s.moreTones) {
    if (t.on) set.push_back(t.freqHz);
  }
  // The tones as set are the reference for the tones as found. A 1000 Hz tone that comes back at
  // 1000.1 Hz, for example, puts the two clocks 100 ppm apart.
  const std::optional<double> ppm = iqtone::measure::ClockOffsetPpm(set, report.tones);
  window_->Readouts()->SetClockOffset(ppm);
  LoopLatencyMeter::Streams streams;
  streams.generated = &generator_->Tap();
  streams.generatedFormat = generator_->Source().Format();
  streams.recorded = &input_->Frames();
  streams.recordedFormat = InputSession::kFormat;
  input_->Stamps(streams.recordedStamps);
  streams.recordedGap = input_->LastGap();
  streams.rate = generator_->Source().Rate();
  // An output clock fast by e is a recording clock slow by as much, to first order.
  streams.recordingClockPpm = ppm ? -*ppm : 0.0;
  // The structure has one rate for both streams, so there is nothing to measure while the input
  // runs at another rate than the generator; the readout is then told that the latency is not
  // known.
  const bool sameRate = input_->Rate() == streams.rate;
  window_->Readouts()->SetLoopLatency(sameRate ? latency_->Measure(streams) : std::nullopt);
}

// Ring and layout are set together from the same side: a ring read with the other side's rate or
// format would give wrong frequencies and levels.
void TBenchSession::Watch() {
  // A new input, a new recording or a new layout: a loop not known yet.
  latency_->Forget();
  if (input_ != nullptr && window_->Showing() == TBenchWindow::Shown::kInput) {
    // No clip counter goes with the recording, since the generator's count is about the stream
    // played.
    monitor_->SetRing(&input_->Frames(), {});
    monitor_->SetLayout(input_->Rate(), InputSession::kFormat);
    return;
  }
  // The generator's count, not its source's: the bench's stream clips where the device pulls it.
  monitor_->SetRing(&generator_->Tap(),
                    [generator = generator_] { return generator->TakeClippedSamples(); });
  monitor_->SetLayout(generator_->Source().Rate(), generator_->Source().Format());
}

// The first test that applies gives the line the user reads: input, output, calibration, sweep.
// Both runners must exist, as they are used without a null test; what is the noun put into the
// sentence.
QString TBenchSession::RunBlocked(const QString& what) const {
  if (input_ == nullptr || inputChoice_.isEmpty())
    return QStringLiteral("Choose an Input first: the %1 records what comes back there").arg(what);
  if (!supervisor_->wanted())
    return QStringLiteral("The output is off: START it, the %1 plays on its device").arg(what);
  if (calibration_->Running()) return QStringLiteral("A calibration is running");
  if (linearity_->Running()) return QStringLiteral("A linearity sweep is running");
  return {};
}

void TBenchSession::UpdateCalibrate() {
  // Before the constructor has made both runners.
  if (calibration_ == nullptr || linearity_ == nullptr) return;
  const QString why = RunBlocked(QStringLiteral("calibration"));
  window_->profile->SetCalibrateAllowed(why.isEmpty(), why);
  // The view may not have been opened yet; ShowLinearity calls this again as soon as it has made
  // it.
  if (linearityView_ != nullptr) {
    const QString sweep = RunBlocked(QStringLiteral("sweep"));
    linearityView_->SetMeasureAllowed(sweep.isEmpty(), sweep);
  }
}

void TBenchSession::Calibrate() {
  const iqtone::dsp::PreciseSettings s = window_->Settings();
  iqtone::calibrate::LiveRequest request;
  const QString output = supervisor_->outputDevice();
  // The supervisor's empty device name becomes "default" in the request.
  request.output = output.isEmpty() ? std::string("default") : output.toStdString();
  request.input = inputChoice_.toStdString();
  request.rate = s.rate;
  request.format = s.format;
  // Tested again at the click, since the state may have changed after the button was enabled. If
  // the run does not start, the output goes on playing untouched.
  if (!RunBlocked(QStringLiteral("calibration")).isEmpty() || !calibration_->Start(request)) return;
  // The bench's own STOP and START, as the user would press them: the stimulus alone plays.
  outputHandedOver_ = supervisor_->wanted();
  if (outputHandedOver_) emit window_->stopClicked();
  UpdateCalibrate();
}

void TBenchSession::Calibrated(const iqtone::calibrate::LiveResult& result) {
  const QString name = QStringLiteral("Calibrated %1")
                           .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
  // Use answers with an error line, empty when the profile was taken. A profile it turns down is
  // reported in the same box as a failed run.
  const QString error = window_->profile->Use(result.profile, name, result.check);
  if (!error.isEmpty()) CalibrationFailed(error);
}

void TBenchSession::CalibrationFailed(const QString& line) {
  // Not modal: the bench goes on playing while the line is read.
  auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Calibration"), line,
                              QMessageBox::Ok, window_);
  box->setObjectName(QStringLiteral("CalibrationFailed"));
  // open() returns at once and no pointer to the box is kept, so it has to delete itself when
  // dismissed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TBenchSession::CalibrationEnded() { RunEnded(); }

// Both kinds of run end here. The output is started again if it was stopped for the run, and the
// flag is cleared so that one stop leads to one start; then the buttons are brought up to date.
void TBenchSession::RunEnded() {
  if (outputHandedOver_) emit window_->startClicked();
  outputHandedOver_ = false;
  UpdateCalibrate();
}

void TBenchSession::ShowLinearity() {
  // Made on first use and kept, so the connections below are made once however often the view is
  // opened.
  if (linearityView_ == nullptr) {
    linearityView_ = new TLinearityView(window_);
    connect(linearityView_, &TLinearityView::measureClicked, this,
            &TBenchSession::MeasureLinearity);
    // The view says the tones the next sweep plays as the bench's change.
    connect(window_, &TBenchWindow::settingsChanged, this, &TBenchSession::ShowLinearityTones);
    UpdateCalibrate();
  }
  ShowLinearityTones();
  linearityView_->show();
  linearityView_->raise();
}

// Needs linearityView_ to exist. Tones at 700 and 1900 Hz, both on, are passed as a pair; with one
// of them off, or both at 1000 Hz, the view gets nullopt.
void TBenchSession::ShowLinearityTones() {
  // The bench's two tones when it plays two apart, else the program's defaults.
  const iqtone::dsp::PreciseSettings s = window_->Settings();
  const bool two = s.tone1.on && s.tone2.on && s.tone1.freqHz != s.tone2.freqHz;
  linearityView_->SetBenchTones(two ? std::optional(std::pair(s.tone1.freqHz, s.tone2.freqHz))
                                    : std::nullopt);
}

void TBenchSession::MeasureLinearity() {
  if (!RunBlocked(QStringLiteral("sweep")).isEmpty()) return;
  // The tones as the bench has them now, not as it had them when the view opened.
  ShowLinearityTones();
  const iqtone::dsp::PreciseSettings s = window_->Settings();
  // The view gives the sweep itself; devices, rate and format are then filled in from the bench as
  // it stands now.
  iqtone::linearity::LiveRequest request = linearityView_->Sweep();
  const QString output = supervisor_->outputDevice();
  request.output = output.isEmpty() ? std::string("default") : output.toStdString();
  request.input = inputChoice_.toStdString();
  request.rate = s.rate;
  request.format = s.format;
  if (!linearity_->Start(request)) return;
  outputHandedOver_ = supervisor_->wanted();
  if (outputHandedOver_) emit window_->stopClicked();
  UpdateCalibrate();
}

void TBenchSession::LinearityMeasured(const iqtone::linearity::LiveResult& result) {
  if (linearityView_ != nullptr) linearityView_->ShowResult(result);
}

void TBenchSession::LinearityFailed(const QString& line,
                                    const iqtone::linearity::LiveResult& result) {
  if (linearityView_ != nullptr) linearityView_->ShowFailure(line, result);
}

TCorrectDialog* TBenchSession::OpenCorrector() {
  if (corrector_ == nullptr) {
    // The window's child: closing the bench ends a run still going (its virtual device removed).
    corrector_ = new TCorrectDialog(window_);
    // Connected when the dialog is made, as UpdateCorrector does nothing before that. Device
    // changes need no connection here: ShowDevices and ShowInputs call it themselves.
    connect(window_->profile, &TProfileControl::correctionChanged, this,
            &TBenchSession::UpdateCorrector);
    connect(generator_, &TGeneratorControl::layoutChanged, this, &TBenchSession::UpdateCorrector);
  }
  UpdateCorrector();
  corrector_->show();
  corrector_->raise();
  return corrector_;
}

void TBenchSession::UpdateCorrector() {
  if (corrector_ == nullptr) return;
  const std::vector<iqtone::audio::DeviceInfo> inputs =
      input_ != nullptr ? input_->System().devices(iqtone::audio::Direction::kInput)
                        : std::vector<iqtone::audio::DeviceInfo>();
  corrector_->SetDevices(OutputDeviceList(*supervisor_), InputDeviceList(inputs, inputChoice_));
  corrector_->SetProfile(window_->profile->Profile(), window_->profile->ShownName(),
                         generator_->Source().Rate());
}
