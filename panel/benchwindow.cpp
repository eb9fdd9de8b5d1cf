/*
 * Builds the test bench's window and turns its controls into one settings value and back. The
 * controls hold the state themselves, apart from the tones beyond the second, which have no fields
 * and are kept in a member. An edit ends in one method that emits the whole set of settings; a
 * quiet flag holds it back during a bulk write, so listeners hear one change and not a dozen. The
 * window opens no device: playing, stopping and the choice of devices leave it as signals, while
 * device lists, input status and lost frames come in through setters.
 */
#include "panel/benchwindow.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

#include "dsp/multitone.h"
#include "dsp/sampleformat.h"
#include "measure/zoomspectrum.h"
#include "panel/benchreadouts.h"
#include "panel/devicelist.h"
#include "panel/profilecontrol.h"
#include "panel/spectrumview.h"
#include "panel/waterfallview.h"

using iqtone::dsp::PreciseSettings;
using iqtone::dsp::PreciseTone;
using iqtone::dsp::SampleFormat;

namespace {

// The numbers are stored as item data in the averaging box, where 1 reads "off". The constructor
// starts at index 2, which is 4 spectra, so a change of order here has to be matched there.
constexpr int kAveraging[] = {1, 2, 4, 8, 16, 32};
// A device list is this many characters wide: a name such as "Monitor of Null Output" whole.
constexpr int kDeviceNameChars = 26;

// The open list as wide as its longest name, whatever the box's own width, and each name in full
// as its tip.
void FitDeviceList(QComboBox* box) {
  // Measured in the open list's own font, which need not be that of the closed box.
  const QFontMetrics fm = box->view()->fontMetrics();
  int widest = 0;
  for (int i = 0; i < box->count(); ++i) {
    widest = std::max(widest, fm.horizontalAdvance(box->itemText(i)));
    box->setItemData(i, box->itemText(i), Qt::ToolTipRole);
  }
  // The extra room grows with the font: a widest name of 200 pixels and a font height of 16 give a
  // minimum of 200 + 48 = 248.
  box->view()->setMinimumWidth(widest + 3 * fm.height());
}

// Makes a number field with the manners the bench's figures share; parent owns it. With keyboard
// tracking left on, typing 1500 would send settings for 1, 15 and 150 on the way.
QDoubleSpinBox* Spin(QWidget* parent, double lo, double hi, int decimals, double step,
                     const QString& suffix, const QString& tip) {
  auto* s = new QDoubleSpinBox(parent);
  s->setRange(lo, hi);
  s->setDecimals(decimals);
  s->setSingleStep(step);
  s->setSuffix(suffix);
  s->setToolTip(tip);
  s->setAccelerated(true);
  s->setKeyboardTracking(false);  // typed digits take effect on Enter or leaving the field
  s->setAlignment(Qt::AlignRight);
  return s;
}

}  // namespace

// Makes the controls, lays them out, writes the first settings and connects the edit signals after
// that. Nothing is emitted for those first settings, so whoever opens the window has to read
// Settings() once.
TBenchWindow::TBenchWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("BenchWindow"));
  setWindowTitle(QStringLiteral("iqtone test bench"));

  // Tones.
  auto* tones = new QGroupBox(QStringLiteral("Tones"), this);
  auto* tg = new QGridLayout(tones);
  const QString freqTip = QStringLiteral(
      "Frequency in Hz, -rate/2 to +rate/2; negative frequencies lie below the carrier "
      "(right channel a quarter period behind). Arrow keys and the wheel step by the chosen step.");
  const QString levelTip = QStringLiteral("Level in dBFS: 0 is a full-scale sine on each channel");
  tone1On = new QCheckBox(QStringLiteral("Tone &1"), tones);
  tone1On->setToolTip(QStringLiteral("Tone 1 on or off"));
  // The limits of 24000 Hz either way are a placeholder: RangesForRate replaces them with half the
  // chosen rate when the first settings are written.
  tone1Freq = Spin(tones, -24000, 24000, 3, 100, QStringLiteral(" Hz"), freqTip);
  tone1Level = Spin(tones, iqtone::dsp::kMinLevelDbfs, 0, 2, 1, QStringLiteral(" dBFS"), levelTip);
  tone2On = new QCheckBox(QStringLiteral("Tone &2"), tones);
  tone2On->setToolTip(QStringLiteral("Tone 2 on or off"));
  tone2Freq = Spin(tones, -24000, 24000, 3, 100, QStringLiteral(" Hz"), freqTip);
  tone2Level = Spin(tones, iqtone::dsp::kMinLevelDbfs, 0, 2, 1, QStringLiteral(" dBFS"), levelTip);
  step = new QComboBox(tones);
  // Filled in the order of kSteps, because StepChanged uses the box's index to look the step up
  // there.
  for (double s : kSteps) step->addItem(QStringLiteral("%1 Hz").arg(s));
  step->setCurrentIndex(2);
  step->setToolTip(QStringLiteral("What the arrow keys and the wheel add to a frequency"));
  auto* stepLabel = new QLabel(QStringLiteral("S&tep:"), tones);
  stepLabel->setBuddy(step);
  tg->addWidget(tone1On, 0, 0);
  tg->addWidget(tone1Freq, 0, 1);
  tg->addWidget(tone1Level, 0, 2);
  tg->addWidget(tone2On, 1, 0);
  tg->addWidget(tone2Freq, 1, 1);
  tg->addWidget(tone2Level, 1, 2);
  tg->addWidget(stepLabel, 2, 0);
  tg->addWidget(step, 2, 1);
  tg->setColumnStretch(1, 2);
  tg->setColumnStretch(2, 1);

  // Presets.
  auto* presets = new QGroupBox(QStringLiteral("Presets"), this);
  auto* pl = new QVBoxLayout(presets);
  // The & marks the letter that works with Alt. PresetName has the same texts without it, so the
  // two are to be changed together.
  const QString presetMnemonic[] = {
      QStringLiteral("T&wo-tone 700 + 1900 Hz"), QStringLiteral("&Image check"),
      QStringLiteral("Single tone 1 &kHz \u22126 dBFS"), QStringLiteral("&Multitone, 31 tones")};
  const QString presetTip[] = {
      QStringLiteral("SSB two-tone IMD test: 700 Hz and 1900 Hz at -7 dBFS each"),
      QStringLiteral("Tone 1 at +1 kHz, tone 2 at -1 kHz switched off: look for the image at "
                     "-1 kHz, then swap which one plays"),
      QStringLiteral("One tone at 1 kHz, -6 dBFS"),
      QStringLiteral("31 tones from 300 Hz every 700 Hz, phases chosen for a low crest factor, "
                     "peaking at -3 dBFS: every image shows on the empty negative side at once")};
  // The loop index is cast to Preset, so texts, tips and buttons must stand in the order of that
  // enum's values.
  for (int i = 0; i < 4; ++i) {
    presetButtons[i] = new QPushButton(presetMnemonic[i], presets);
    presetButtons[i]->setToolTip(presetTip[i]);
    pl->addWidget(presetButtons[i]);
    connect(presetButtons[i], &QPushButton::clicked, this,
            [this, i] { ApplyPreset(static_cast<Preset>(i)); });
  }
  crestFactor = new QLabel(presets);
  crestFactor->setToolTip(QStringLiteral("Peak against rms of the louder channel"));
  pl->addWidget(crestFactor);
  pl->addStretch();

  // I/Q correction of the right channel.
  auto* correction = new QGroupBox(QStringLiteral("I/Q correction"), this);
  auto* cf = new QFormLayout(correction);
  // The limits of delay, gain and phase come from the signal code's constants, so the fields
  // cannot hold a value beyond them.
  delay = Spin(correction, -iqtone::dsp::kMaxDelayUs, iqtone::dsp::kMaxDelayUs, 3, 0.001,
               QStringLiteral(" \u00b5s"),
               QStringLiteral("Time shift of the right channel (positive: earlier), 1 ns steps"));
  gain = Spin(correction, -iqtone::dsp::kMaxGainDb, iqtone::dsp::kMaxGainDb, 4, 0.01,
              QStringLiteral(" dB"), QStringLiteral("Gain of the right channel against the left"));
  phase = Spin(correction, -iqtone::dsp::kMaxPhaseDeg, iqtone::dsp::kMaxPhaseDeg, 4, 0.01,
               QStringLiteral(" \u00b0"),
               QStringLiteral("Phase of the right channel (positive: further ahead)"));
  swap = new QCheckBox(QStringLiteral("Swap &left and right"), correction);
  swap->setToolTip(QStringLiteral("Exchange the two channels at the output"));
  cf->addRow(QStringLiteral("&Delay:"), delay);
  cf->addRow(QStringLiteral("&Gain:"), gain);
  cf->addRow(QStringLiteral("&Phase:"), phase);
  cf->addRow(swap);
  profile = new TProfileControl(correction);
  cf->addRow(profile);

  // Output.
  auto* output = new QGroupBox(QStringLiteral("Output"), this);
  auto* of = new QFormLayout(output);
  device = new QComboBox(output);
  device->setToolTip(QStringLiteral("The sound output to play on"));
  device->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  device->setMinimumContentsLength(kDeviceNameChars);
  rate = new QComboBox(output);
  // The number goes in as item data too, which is where Settings, RangesForRate and the lookup in
  // SetSettings find it.
  for (std::int32_t r : iqtone::dsp::kPreciseRates) rate->addItem(QString::number(r), r);
  rate->setCurrentIndex(1);
  rate->setToolTip(QStringLiteral("Frames per second; a change opens the device anew"));
  format = new QComboBox(output);
  // One item for one entry of kSampleFormats, in its order: Settings and SetSettings use the box's
  // index as an index into that array.
  for (const SampleFormat f : iqtone::dsp::kSampleFormats) {
    const std::string_view name = iqtone::dsp::SampleFormatName(f);
    // A string_view need not end in a zero byte, so its length is passed along.
    format->addItem(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
  }
  format->setToolTip(
      QStringLiteral("Sample format: 16, 24 (packed) or 32-bit integers, or 32-bit float; a "
                     "change opens the device anew"));
  dither = new QCheckBox(QStringLiteral("TPDF dit&her"), output);
  dither->setToolTip(QStringLiteral(
      "Triangular dither of one step for the integer formats: no quantization spurs, a slightly "
      "higher noise floor"));
  of->addRow(QStringLiteral("De&vice:"), device);
  of->addRow(QStringLiteral("&Rate:"), rate);
  of->addRow(QStringLiteral("&Format:"), format);
  of->addRow(dither);
  start = new QPushButton(QStringLiteral("&START"), output);
  start->setToolTip(QStringLiteral("Play"));
  stop = new QPushButton(QStringLiteral("ST&OP"), output);
  stop->setToolTip(QStringLiteral("Silence at once"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(start);
  buttons->addWidget(stop);
  of->addRow(buttons);

  // Made before the layout, the tab order and the connections below, which all use the controls it
  // creates.
  QGroupBox* inputBox = MakeInputGroup();

  // Spectrum and readouts.
  spectrum_ = new TSpectrumView(this);
  spectrum_->setToolTip(
      QStringLiteral("The stream as queued to the device, or what the input records (see Show): "
                     "complex spectrum from -rate/2 to +rate/2 in dBFS, "
                     "so a tone and its image lie on opposite sides of 0 Hz. Click: a marker on "
                     "the nearest line; Shift+click: the delta marker; P: marker to the "
                     "strongest line, N: the next one down, D: the marker becomes the delta, "
                     "Esc: no markers"));
  averaging = new QComboBox(this);
  for (int a : kAveraging) {
    averaging->addItem(a == 1 ? QStringLiteral("off") : QStringLiteral("%1 spectra").arg(a), a);
  }
  averaging->setCurrentIndex(2);
  averaging->setToolTip(QStringLiteral("How many spectra the display averages"));
  auto* avgLabel = new QLabel(QStringLiteral("&Averaging:"), this);
  avgLabel->setBuddy(averaging);
  hold = new QComboBox(this);
  hold->addItem(QStringLiteral("off"), static_cast<int>(iqtone::measure::TraceHold::kNone));
  hold->addItem(QStringLiteral("peak"), static_cast<int>(iqtone::measure::TraceHold::kPeak));
  hold->addItem(QStringLiteral("min"), static_cast<int>(iqtone::measure::TraceHold::kMin));
  hold->setToolTip(QStringLiteral(
      "Peak hold: every bin at the highest it has been since the hold was chosen; min hold: the "
      "lowest. Choose it again to start afresh"));
  auto* holdLabel = new QLabel(QStringLiteral("&Hold:"), this);
  holdLabel->setBuddy(hold);
  waterfall_ = new TWaterfallView(this);
  history = new QComboBox(this);
  // The view's default must stay second, as index 1 is selected below to match what the waterfall
  // starts with. At 20 lines a second, 600 lines reach back 30 seconds.
  for (const int rows : {100, TWaterfallView::kDefaultHistory, 600, 1200}) {
    history->addItem(QStringLiteral("%1 lines").arg(rows), rows);
  }
  history->setCurrentIndex(1);
  history->setToolTip(QStringLiteral(
      "How many spectra the waterfall keeps, one line each (20 a second while the display "
      "updates 20 times a second)"));
  // Both helpers need spectrum_ to exist, and the bar laid out below needs the labels and boxes
  // they make.
  MakeLevelControls();
  MakeSpanControls();
  logFrequency = new QCheckBox(QStringLiteral("Log H&z"), this);
  logFrequency->setToolTip(QStringLiteral(
      "Frequency on a log scale from 10 Hz to half the rate: the positive side alone, as audio "
      "analyzers show it"));
  // Both views change scale together, so a line in the waterfall stays below the same line in the
  // spectrum.
  connect(logFrequency, &QCheckBox::toggled, this, [this](bool on) {
    spectrum_->SetLogFrequency(on);
    waterfall_->SetLogFrequency(on);
  });
  auto* historyLabel = new QLabel(QStringLiteral("Wa&terfall:"), this);
  historyLabel->setBuddy(history);
  connect(history, &QComboBox::currentIndexChanged, this,
          [this] { waterfall_->SetHistory(history->currentData().toInt()); });
  readouts_ = new TBenchReadouts(this);

  auto* top = new QHBoxLayout;
  top->addWidget(tones, 3);
  top->addWidget(presets, 2);
  top->addWidget(correction, 2);
  top->addWidget(output, 2);
  top->addWidget(inputBox, 2);
  auto* specBar = new QHBoxLayout;
  specBar->addWidget(avgLabel);
  specBar->addWidget(averaging);
  specBar->addWidget(holdLabel);
  specBar->addWidget(hold);
  specBar->addWidget(refLabel_);
  specBar->addWidget(reference);
  specBar->addWidget(range);
  specBar->addWidget(spanLabel_);
  specBar->addWidget(span);
  specBar->addWidget(fullSpan);
  specBar->addWidget(logFrequency);
  specBar->addWidget(historyLabel);
  specBar->addWidget(history);
  specBar->addStretch();
  auto* bottom = new QHBoxLayout;
  auto* specCol = new QVBoxLayout;
  specCol->addLayout(specBar);
  // Spare height is shared 3 to 2 between spectrum and waterfall, and spare width 3 to 1 between
  // this column and the readouts, as far as their minimum sizes allow.
  specCol->addWidget(spectrum_, 3);
  specCol->addWidget(waterfall_, 2);
  bottom->addLayout(specCol, 3);
  // The readouts scroll within their column: rows that come and go with the report would
  // otherwise grow the window by themselves, and it never shrank again.
  auto* readoutsArea = new QScrollArea(this);
  readoutsArea->setObjectName(QStringLiteral("ReadoutsArea"));
  readoutsArea->setWidget(readouts_);
  readoutsArea->setWidgetResizable(true);
  readoutsArea->setFrameShape(QFrame::NoFrame);
  // Without a horizontal bar, a column narrower than its rows would cut figures off, which is why
  // a minimum width is set next.
  readoutsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // As wide as the widest caption beside the widest figure, with the grid's spacing and the
  // scroll bar, in the font's own measure.
  const QFontMetrics fm = fontMetrics();
  readoutsArea->setMinimumWidth(
      fm.horizontalAdvance(QStringLiteral("IMD3 upper (\u221221300.0 Hz)")) +
      fm.horizontalAdvance(QStringLiteral("\u2212100.0 dB (0.0010 %)")) + 4 * fm.height() +
      readoutsArea->verticalScrollBar()->sizeHint().width());
  bottom->addWidget(readoutsArea, 1);
  inputStatus = new QLabel(this);
  inputStatus->setObjectName(QStringLiteral("InputStatus"));
  // Shows the text as it stands; by default a label would render a line that looks like HTML as
  // rich text.
  inputStatus->setTextFormat(Qt::PlainText);
  inputStatus->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  auto* all = new QVBoxLayout(this);
  all->addLayout(top);
  all->addLayout(bottom, 1);
  all->addWidget(inputStatus);

  // Keyboard order: tones, presets, correction, output, display.
  const QList<QWidget*> order = {tone1On,
                                 tone1Freq,
                                 tone1Level,
                                 tone2On,
                                 tone2Freq,
                                 tone2Level,
                                 step,
                                 presetButtons[0],
                                 presetButtons[1],
                                 presetButtons[2],
                                 presetButtons[3],
                                 delay,
                                 gain,
                                 phase,
                                 swap,
                                 profile->load,
                                 profile->save,
                                 profile->clear,
                                 profile->calibrate,
                                 profile->curve,
                                 profile->correct,
                                 device,
                                 rate,
                                 format,
                                 dither,
                                 start,
                                 stop,
                                 input,
                                 display,
                                 linearity,
                                 averaging,
                                 hold,
                                 reference,
                                 range,
                                 logFrequency,
                                 history};
  // Links neighbours pair by pair, so the widgets must exist by now and a new control takes its
  // place in the list above.
  for (qsizetype i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);

  // A fresh bench: one tone at 1 kHz.
  PreciseSettings s;
  // The same tones as the image check preset: tone 2 is off, but already placed at the mirror
  // frequency of tone 1.
  s.tone1 = {true, 1000.0, -6.0};
  s.tone2 = {false, -1000.0, -6.0};
  {
    // SetSettings puts the flag back to what it found, which is true here, so its closing call to
    // Changed stays silent.
    quiet_ = true;
    SetSettings(s);
    quiet_ = false;
  }
  // The step was selected before its signal was connected, so it is applied to the two frequency
  // fields by hand.
  StepChanged();

  for (QCheckBox* c : {tone1On, tone2On, swap, dither}) {
    connect(c, &QCheckBox::toggled, this, &TBenchWindow::Changed);
  }
  for (QDoubleSpinBox* sp : {tone1Freq, tone1Level, tone2Freq, tone2Level, delay, gain, phase}) {
    connect(sp, &QDoubleSpinBox::valueChanged, this, &TBenchWindow::Changed);
  }
  // The order matters: frequencies are first pulled into the new range, then the profile learns
  // the rate, and then the settings go out with both in place. At a rate of 48000, a tone left at
  // 30000 Hz goes out as 24000 Hz.
  connect(rate, &QComboBox::currentIndexChanged, this, [this] {
    RangesForRate();
    profile->SetRate(rate->currentData().toInt());
    Changed();
  });
  connect(profile, &TProfileControl::correctionChanged, this, &TBenchWindow::Changed);
  connect(format, &QComboBox::currentIndexChanged, this, &TBenchWindow::Changed);
  connect(step, &QComboBox::currentIndexChanged, this, &TBenchWindow::StepChanged);
  connect(start, &QPushButton::clicked, this, &TBenchWindow::startClicked);
  connect(stop, &QPushButton::clicked, this, &TBenchWindow::stopClicked);
  // activated answers to the user's pick and not to a list refilled by code, so a device refresh
  // is not taken for a choice. The item data holds the device's name, the text its label.
  connect(device, &QComboBox::activated, this,
          [this](int i) { emit outputDeviceChosen(device->itemData(i).toString()); });
  connect(input, &QComboBox::activated, this, [this](int i) {
    const QString name = input->itemData(i).toString();
    // Done before the signal, so that a listener who asks Showing() gets the answer for the new
    // input.
    ShowInputChosen(name);
    emit inputDeviceChosen(name);
  });
  connect(display, &QComboBox::currentIndexChanged, this,
          [this] { emit showingChanged(Showing()); });
  connect(averaging, &QComboBox::currentIndexChanged, this,
          [this] { emit averagingChanged(Averaging()); });
  // activated also fires when the same entry is picked again, which is how a hold is started
  // afresh; currentIndexChanged would stay silent then.
  connect(hold, &QComboBox::activated, this, [this] { emit holdChanged(Hold()); });
}

QGroupBox* TBenchWindow::MakeInputGroup() {
  auto* inputBox = new QGroupBox(QStringLiteral("Input"), this);
  auto* inf = new QFormLayout(inputBox);
  input = new QComboBox(inputBox);
  input->setToolTip(QStringLiteral(
      "The sound input to measure what comes back: a card's input, or an output's monitor"));
  input->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  input->setMinimumContentsLength(kDeviceNameChars);
  // Empty item data stands for no input; SetInputDevices and ShowInputChosen test for it to decide
  // whether the input can be shown.
  input->addItem(QStringLiteral("None"), QString());
  display = new QComboBox(inputBox);
  // Showing and SetShowing count on this order: index 0 is the generated stream, index 1 the
  // input.
  display->addItem(QStringLiteral("Generated"));
  display->addItem(QStringLiteral("Input"));
  display->setToolTip(QStringLiteral(
      "What the spectrum and the readouts show: the stream as generated, or what the input "
      "records; choosing an input shows it"));
  // Stays off until an input is chosen, as there is just the generated stream to show.
  display->setEnabled(false);
  inputLost = new QLabel(inputBox);
  inputLost->setObjectName(QStringLiteral("InputFramesLost"));
  inputLost->setToolTip(QStringLiteral("Frames the input lost since it was chosen"));
  inf->addRow(QStringLiteral("I&nput:"), input);
  inf->addRow(QStringLiteral("Show:"), display);
  linearity = new QPushButton(QStringLiteral("Linearit&y\u2026"), inputBox);
  linearity->setToolTip(QStringLiteral(
      "IMD against drive: a two-tone stepped in level on the Output, what the Input records "
      "measured step by step (AM/AM, AM/PM, the compression point and the intercept)"));
  connect(linearity, &QPushButton::clicked, this, &TBenchWindow::linearityClicked);
  inf->addRow(inputLost);
  inf->addRow(linearity);
  return inputBox;
}

// The spectrum's reference level (its top) and range.
void TBenchWindow::MakeLevelControls() {
  reference = new QDoubleSpinBox(this);
  reference->setRange(-150, 20);
  reference->setDecimals(0);
  reference->setSingleStep(10);
  reference->setSuffix(QStringLiteral(" dBFS"));
  // Starts at the view's own top level, and before apply is connected, so the view is not set to
  // what it already has.
  reference->setValue(TSpectrumView::kTopDbfs);
  reference->setToolTip(QStringLiteral("The level at the top of the spectrum"));
  refLabel_ = new QLabel(QStringLiteral("&Ref:"), this);
  refLabel_->setBuddy(reference);
  range = new QComboBox(this);
  for (const int db : {50, 100, 150, 200}) range->addItem(QStringLiteral("%1 dB").arg(db), db);
  // The distance between the view's two constants must be one of the ranges listed above: findData
  // answers -1 for another, which would leave the box with nothing selected.
  range->setCurrentIndex(
      range->findData(static_cast<int>(TSpectrumView::kTopDbfs - TSpectrumView::kBottomDbfs)));
  range->setToolTip(QStringLiteral("How far below the reference level the spectrum reaches"));
  // One function for both controls, since top and range are set together: a reference of -20 dBFS
  // with a range of 100 dB reaches down to -120 dBFS.
  const auto apply = [this] {
    spectrum_->SetLevels(reference->value(), range->currentData().toInt());
  };
  connect(reference, &QDoubleSpinBox::valueChanged, this, apply);
  connect(range, &QComboBox::currentIndexChanged, this, apply);
}

// The spectrum's span: typed, or from the wheel and the keys on the spectrum, which it follows.
void TBenchWindow::MakeSpanControls() {
  span = new QDoubleSpinBox(this);
  // The last of kPreciseRates is taken as the upper limit, so that table has to end with its
  // highest rate for the whole band to fit at each of them.
  span->setRange(iqtone::measure::kZoomMinSpanHz,
                 iqtone::dsp::kPreciseRates[std::size(iqtone::dsp::kPreciseRates) - 1]);
  span->setDecimals(0);
  span->setSuffix(QStringLiteral(" Hz"));
  span->setKeyboardTracking(false);
  span->setValue(spectrum_->SpanHz());
  span->setToolTip(QStringLiteral(
      "The spectrum's span, around the marker when there is one, else around the centre. On "
      "the spectrum: the wheel zooms around the pointer, a right-button drag pans, + and - "
      "zoom, the arrow keys pan, Home goes back to the whole band. A span of 200 Hz or less "
      "separates lines 1 Hz apart, after some 8 s of stream"));
  spanLabel_ = new QLabel(QStringLiteral("Span:"), this);
  spanLabel_->setBuddy(span);
  fullSpan = new QPushButton(QStringLiteral("F&ull"), this);
  fullSpan->setToolTip(QStringLiteral("The whole band, -rate/2 to +rate/2"));
  connect(span, &QDoubleSpinBox::valueChanged, this, [this](double hz) {
    const auto& m = spectrum_->Marker();
    spectrum_->SetSpan(m ? m->freqHz : spectrum_->CentreHz(), hz);
  });
  connect(fullSpan, &QPushButton::clicked, spectrum_, &TSpectrumView::FullSpan);
  connect(spectrum_, &TSpectrumView::spanChanged, this, [this](double, double hz) {
    // Without the blocker, a zoom with the wheel would come back through valueChanged as a second
    // SetSpan, with the span rounded to whole hertz and the centre moved to the marker.
    const QSignalBlocker quiet(span);
    span->setValue(hz);
  });
}

int TBenchWindow::Averaging() const { return averaging->currentData().toInt(); }

// The box stores the enum as an int in its item data, and the cast turns it back.
iqtone::measure::TraceHold TBenchWindow::Hold() const {
  return static_cast<iqtone::measure::TraceHold>(hold->currentData().toInt());
}

// Read afresh from the controls at each call. Two parts have no field here: the further tones come
// from moreTones_, and the correction from the profile control.
PreciseSettings TBenchWindow::Settings() const {
  PreciseSettings s;
  s.rate = rate->currentData().toInt();
  // currentIndex() is -1 when nothing is selected; max makes that the first format, so nothing is
  // read from before the array.
  s.format = iqtone::dsp::kSampleFormats[std::max(0, format->currentIndex())];
  s.tone1 = {tone1On->isChecked(), tone1Freq->value(), tone1Level->value()};
  s.tone2 = {tone2On->isChecked(), tone2Freq->value(), tone2Level->value()};
  s.delayUs = delay->value();
  s.gainDb = gain->value();
  s.phaseDeg = phase->value();
  s.swap = swap->isChecked();
  s.dither = dither->isChecked();
  s.moreTones = moreTones_;
  s.correction = profile->Correction();
  return s;
}

// Writes s into the controls and announces it as one change. The correction in s is not written:
// the profile control keeps its own, and Settings reads it from there.
void TBenchWindow::SetSettings(const PreciseSettings& s) {
  {
    // Saved and put back, not simply cleared, so a caller that has already asked for quiet keeps
    // it after this block.
    const bool wasQuiet = quiet_;
    quiet_ = true;
    // A rate that is not in the list gives -1, and the box then stays on the rate it has.
    const int r = rate->findData(s.rate);
    if (r >= 0) rate->setCurrentIndex(r);
    // Must come before the frequencies below, which would otherwise be clamped to half the old
    // rate. Called here as well because the rate box's own handler does not run when the index
    // stays the same, nor before it is connected.
    RangesForRate();
    for (int i = 0; i < format->count(); ++i) {
      if (iqtone::dsp::kSampleFormats[i] == s.format) format->setCurrentIndex(i);
    }
    // The fields round what they are given, frequencies to 3 decimals and levels to 2, so
    // Settings() may return slightly different figures: a level of -17.914 comes back as -17.91.
    tone1On->setChecked(s.tone1.on);
    tone1Freq->setValue(s.tone1.freqHz);
    tone1Level->setValue(s.tone1.levelDbfs);
    tone2On->setChecked(s.tone2.on);
    tone2Freq->setValue(s.tone2.freqHz);
    tone2Level->setValue(s.tone2.levelDbfs);
    delay->setValue(s.delayUs);
    gain->setValue(s.gainDb);
    phase->setValue(s.phaseDeg);
    swap->setChecked(s.swap);
    dither->setChecked(s.dither);
    moreTones_ = s.moreTones;
    // Last of the block, because the crest factor is computed from Settings() and so needs the
    // fields and moreTones_ in place.
    ShowCrestFactor();
    quiet_ = wasQuiet;
  }
  Changed();
}

QString TBenchWindow::PresetName(Preset preset) {
  switch (preset) {
    case Preset::kTwoTone:
      return QStringLiteral("Two-tone 700 + 1900 Hz");
    case Preset::kImageCheck:
      return QStringLiteral("Image check");
    case Preset::kSingleTone:
      return QStringLiteral("Single tone 1 kHz \u22126 dBFS");
    case Preset::kMultitone:
      return QStringLiteral("Multitone, 31 tones");
  }
  // Reached just for a value outside the enum; the name is then empty.
  return {};
}

void TBenchWindow::ApplyPreset(Preset preset) {
  // A preset sets the tones; the correction being trimmed and the output stay as they are.
  PreciseSettings s = Settings();
  // Without this, the further tones of an earlier multitone would go on playing under the new
  // preset.
  s.moreTones.clear();
  switch (preset) {
    case Preset::kTwoTone:
      s.tone1 = {true, 700.0, -7.0};
      s.tone2 = {true, 1900.0, -7.0};
      break;
    case Preset::kImageCheck:
      s.tone1 = {true, 1000.0, -6.0};
      s.tone2 = {false, -1000.0, -6.0};
      break;
    case Preset::kSingleTone:
      s.tone1 = {true, 1000.0, -6.0};
      // Switches tone 2 off but leaves its frequency and level in the fields, ready for when it is
      // switched on again.
      s.tone2 = {false, s.tone2.freqHz, s.tone2.levelDbfs};
      break;
    case Preset::kMultitone: {
      // The highest of the 31 tones lies at 300 + 30 x 700 = 21300 Hz, which fits below the 24000
      // Hz that is half of a 48000 rate.
      const std::vector<PreciseTone> tones =
          iqtone::dsp::LowCrestMultitone(31, 300.0, 700.0, -3.0, s.rate);
      // The first two tones take the window's two rows and the other 29 go to moreTones, so the
      // multitone must have at least two.
      s.tone1 = tones[0];
      s.tone2 = tones[1];
      s.moreTones.assign(tones.begin() + 2, tones.end());
      break;
    }
  }
  SetSettings(s);
}

// Replaces the list whole, with signals blocked so that clearing and refilling announce no change.
// devices.current is a position in devices.entries; the fitting comes last, since it measures the
// items.
void TBenchWindow::SetOutputDevices(const DeviceList& devices) {
  const QSignalBlocker block(device);
  device->clear();
  for (const DeviceList::Entry& e : devices.entries) device->addItem(e.label, e.name);
  device->setCurrentIndex(static_cast<int>(devices.current));
  FitDeviceList(device);
}

void TBenchWindow::SetInputDevices(const DeviceList& devices) {
  const QSignalBlocker block(input);
  input->clear();
  for (const DeviceList::Entry& e : devices.entries) input->addItem(e.label, e.name);
  input->setCurrentIndex(static_cast<int>(devices.current));
  FitDeviceList(input);
  // Goes by the entry now current, so Show can be used when that entry names a device. What is
  // shown is left as it is; ShowInputChosen changes that.
  display->setEnabled(!input->currentData().toString().isEmpty());
}

TBenchWindow::Shown TBenchWindow::Showing() const {
  return display->currentIndex() == 1 ? Shown::kInput : Shown::kGenerated;
}

void TBenchWindow::ShowInputChosen(const QString& name) {
  // An input chosen is what the user wants to see; None leaves only the stream to show.
  display->setEnabled(!name.isEmpty());
  SetShowing(name.isEmpty() ? Shown::kGenerated : Shown::kInput);
}

// showingChanged follows when the index really changes. Choosing a second input while the input is
// already shown therefore sends none from here.
void TBenchWindow::SetShowing(Shown shown) {
  display->setCurrentIndex(shown == Shown::kInput ? 1 : 0);
}

void TBenchWindow::SetInputStatus(const QString& text) {
  inputStatus->setText(text);
  inputStatus->setToolTip(text);
}

void TBenchWindow::SetInputFramesLost(std::uint64_t frames) {
  // With no loss the label is empty, so it takes the user's eye when frames have gone missing.
  if (frames == 0) {
    inputLost->clear();
  } else {
    inputLost->setText(frames == 1 ? QStringLiteral("1 frame lost")
                                   : QStringLiteral("%1 frames lost").arg(QString::number(frames)));
  }
}

void TBenchWindow::ShowCrestFactor() {
  // Empty for one or two tones; with more, the figure is worked out from the settings now in the
  // controls.
  crestFactor->setText(moreTones_.empty()
                           ? QString()
                           : QStringLiteral("Crest factor %1 dB")
                                 .arg(iqtone::dsp::CrestFactorDb(Settings()), 0, 'f', 1));
}

// The common way out for edits. It sends the complete settings, so a listener need not know which
// control was moved.
void TBenchWindow::Changed() {
  if (!quiet_) emit settingsChanged(Settings());
}

void TBenchWindow::RangesForRate() {
  const double nyquist = rate->currentData().toInt() / 2.0;
  for (QDoubleSpinBox* f : {tone1Freq, tone2Freq}) {
    // setRange can clamp the value and so emit valueChanged, which would send settings with one
    // tone adjusted and the other not yet. Callers follow up with Changed themselves.
    const QSignalBlocker block(f);
    f->setRange(-nyquist, nyquist);
  }
}

void TBenchWindow::StepChanged() {
  // An index of -1, when nothing is selected, is read as the first step.
  const double s = kSteps[std::max(0, step->currentIndex())];
  tone1Freq->setSingleStep(s);
  tone2Freq->setSingleStep(s);
}

void TBenchWindow::closeEvent(QCloseEvent* event) {
  // Sent while the window and its children still exist, so listeners can stop their work on them
  // before a window set to delete itself on closing goes away.
  emit closed();
  event->accept();
}
