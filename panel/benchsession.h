// One open test bench wired to the generator it takes over: the bench window, the monitor that
// feeds its spectrum and readouts from the frames played or from the chosen input, its device
// lists, its settings handed to the generator, and Calibrate… and Linearity… between its output and
// input. It
// lives as long as the bench window (it is its child).
#pragma once

#include <QObject>
#include <QString>
#include <memory>

namespace iqtone::measure {
struct Report;
}
namespace iqtone::calibrate {
struct LiveResult;
}
namespace iqtone::linearity {
struct LiveResult;
}

class InputSession;
class LoopLatencyMeter;
class PlaybackSupervisor;
class TBenchCalibration;
class TBenchLinearity;
class TLinearityView;
class TBenchMonitor;
class TBenchWindow;
class TCorrectDialog;
class TGeneratorControl;

class TBenchSession : public QObject {
  Q_OBJECT

 public:
  // Opens a bench window (deleted when closed) as a child window of parent, and hands the
  // generator the bench's settings. input: what records the chosen input (null: there is no
  // sound server to record from, and the bench offers none); inputChoice: the input device
  // chosen before (empty: none), recorded at once. The caller shows the window.
  TBenchSession(TGeneratorControl* generator, PlaybackSupervisor* supervisor, InputSession* input,
                const QString& inputChoice, QWidget* parent);
  ~TBenchSession() override;

  TBenchWindow* Window() const { return window_; }
  TBenchMonitor* Monitor() const { return monitor_; }
  TBenchCalibration* Calibration() const { return calibration_; }
  TBenchLinearity* Linearity() const { return linearity_; }
  // The Linearity… view once it was opened; null before.
  TLinearityView* LinearityView() const { return linearityView_; }
  // Correct another program…: made the first time it is asked for (null until then).
  TCorrectDialog* Corrector() const { return corrector_; }
  // Opens (or raises) it, showing the profile in use and the bench's devices.
  TCorrectDialog* OpenCorrector();

 signals:
  // The user chose an input device (empty: none).
  void inputDeviceChosen(const QString& name);

 private:
  void ShowDevices();
  void ShowInputs();
  void ChooseInput(const QString& name);
  // What the readouts say of the loop, from a report on the input.
  void ShowLoop(const iqtone::measure::Report& report);
  // Points the monitor at what the window says to show.
  void Watch();
  // Calibrate…: offered while an input is chosen and the output plays; the bench's stream is
  // stopped while the calibration plays on its device, and started again after.
  void UpdateCalibrate();
  void Calibrate();
  void Calibrated(const iqtone::calibrate::LiveResult& result);
  void CalibrationFailed(const QString& line);
  void CalibrationEnded();
  // Linearity…: its view opens at any time; a sweep runs under Calibrate…'s rule, and the two
  // never run at once (both play on the bench's output).
  void ShowLinearity();
  void ShowLinearityTones();
  void MeasureLinearity();
  void LinearityMeasured(const iqtone::linearity::LiveResult& result);
  void LinearityFailed(const QString& line, const iqtone::linearity::LiveResult& result);
  // What keeps a run from starting now; empty: nothing.
  QString RunBlocked(const QString& what) const;
  // The output handed back after a run.
  void RunEnded();
  // What Correct another program… offers: the profile in use, the rate, the devices.
  void UpdateCorrector();

  TGeneratorControl* generator_;
  PlaybackSupervisor* supervisor_;
  InputSession* input_;
  QString inputChoice_;
  TBenchWindow* window_;
  TBenchMonitor* monitor_;
  std::unique_ptr<LoopLatencyMeter> latency_;
  TBenchCalibration* calibration_ = nullptr;
  TBenchLinearity* linearity_ = nullptr;
  TLinearityView* linearityView_ = nullptr;
  TCorrectDialog* corrector_ = nullptr;
  bool outputHandedOver_ = false;
};
