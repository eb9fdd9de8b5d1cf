// The test bench: a precise two-tone at the rate and sample format of the user's I/Q card, with
// presets for the classic tests, the I/Q correction to trim, the output, and a live spectrum with
// the measured readouts. The window only maps its controls to the precise stream's settings and
// reports them (settingsChanged); what plays them, and what feeds the spectrum and the readouts,
// is connected from outside.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "dsp/precise.h"
#include "measure/livespectrum.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QPushButton;
class TBenchReadouts;
class TProfileControl;
class TSpectrumView;
class TWaterfallView;
struct DeviceList;

class TBenchWindow : public QWidget {
  Q_OBJECT

 public:
  // The presets, in the order of their buttons.
  enum class Preset { kTwoTone, kImageCheck, kSingleTone, kMultitone };
  // The frequency steps of the arrow keys and the wheel, in Hz.
  static constexpr double kSteps[] = {1, 10, 100, 1000};

  explicit TBenchWindow(QWidget* parent = nullptr);

  // The settings the controls show; a fresh window shows the classic layout (48000 frames/s,
  // s16), tone 1 at 1 kHz and -6 dBFS, tone 2 off, no correction, no dither.
  iqtone::dsp::PreciseSettings Settings() const;
  // Shows s (rate and format included) and reports it once.
  void SetSettings(const iqtone::dsp::PreciseSettings& s);
  void ApplyPreset(Preset preset);
  static QString PresetName(Preset preset);

  // The output devices offered, the current one shown.
  void SetOutputDevices(const DeviceList& devices);
  // The input devices offered ("None" first), the current one shown.
  void SetInputDevices(const DeviceList& devices);
  // What the spectrum and the readouts show: the stream generated, or what the input records.
  enum class Shown { kGenerated, kInput };
  Shown Showing() const;
  void SetShowing(Shown shown);
  // An input was chosen (empty: none): shows it, or the stream when there is none.
  void ShowInputChosen(const QString& name);
  // The input's news in one line (empty while all is well), and the frames it lost.
  void SetInputStatus(const QString& text);
  void SetInputFramesLost(std::uint64_t frames);

  TSpectrumView* Spectrum() const { return spectrum_; }
  TWaterfallView* Waterfall() const { return waterfall_; }
  TBenchReadouts* Readouts() const { return readouts_; }
  // Spectra averaged by the display (1: none).
  int Averaging() const;
  iqtone::measure::TraceHold Hold() const;

  // Controls, for keyboard order and tests.
  QCheckBox* tone1On = nullptr;
  QDoubleSpinBox* tone1Freq = nullptr;
  QDoubleSpinBox* tone1Level = nullptr;
  QCheckBox* tone2On = nullptr;
  QDoubleSpinBox* tone2Freq = nullptr;
  QDoubleSpinBox* tone2Level = nullptr;
  QComboBox* step = nullptr;
  QPushButton* presetButtons[4] = {};
  QLabel* crestFactor = nullptr;  // the multitone's, while one plays
  QDoubleSpinBox* delay = nullptr;
  QDoubleSpinBox* gain = nullptr;
  QDoubleSpinBox* phase = nullptr;
  QCheckBox* swap = nullptr;
  TProfileControl* profile = nullptr;
  QComboBox* device = nullptr;
  QComboBox* rate = nullptr;
  QComboBox* format = nullptr;
  QCheckBox* dither = nullptr;
  QPushButton* start = nullptr;
  QPushButton* stop = nullptr;
  QComboBox* averaging = nullptr;
  QComboBox* hold = nullptr;     // the trace: as averaged, peak hold, min hold
  QComboBox* history = nullptr;  // the waterfall's rows
  QCheckBox* logFrequency = nullptr;
  QDoubleSpinBox* reference = nullptr;  // the spectrum's top, dBFS
  QComboBox* range = nullptr;           // and how far below it it reaches
  QLabel* refLabel_ = nullptr;
  QDoubleSpinBox* span = nullptr;  // the spectrum's span, Hz
  QPushButton* fullSpan = nullptr;
  QLabel* spanLabel_ = nullptr;
  QComboBox* input = nullptr;
  QComboBox* display = nullptr;
  QLabel* inputLost = nullptr;
  QPushButton* linearity = nullptr;  // Linearity…: IMD against drive, Output to Input
  QLabel* inputStatus = nullptr;

 signals:
  void settingsChanged(const iqtone::dsp::PreciseSettings& s);
  void startClicked();
  void stopClicked();
  // A device name (empty: the system's default).
  void outputDeviceChosen(const QString& name);
  // An input device name (empty: none).
  void inputDeviceChosen(const QString& name);
  void showingChanged(TBenchWindow::Shown shown);
  void averagingChanged(int spectra);
  void holdChanged(iqtone::measure::TraceHold hold);
  void closed();
  void linearityClicked();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void MakeLevelControls();
  void MakeSpanControls();
  void Changed();
  void RangesForRate();
  void StepChanged();

  void ShowCrestFactor();
  // The input's list, what is shown, and its lost frames.
  QGroupBox* MakeInputGroup();
  bool quiet_ = false;  // set while the controls are set from code
  // The tones past the two the controls show (a multitone preset's), kept as they were set.
  std::vector<iqtone::dsp::PreciseTone> moreTones_;
  TSpectrumView* spectrum_ = nullptr;
  TWaterfallView* waterfall_ = nullptr;
  TBenchReadouts* readouts_ = nullptr;
};
