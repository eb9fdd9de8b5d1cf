// The test bench on the production device over the scripted backend: its controls' ranges and
// steps, its presets against iqtone-render --precise from a fresh start, its readouts against
// iqtone-analyze on the very frames the card took, the hand-over of the one generator between
// the classic window and the bench, and the screenshot program drawing it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <complex>
#include <memory>

#include "audio/AudioIO.h"
#include "bench_fixture.h"
#include "continuity.h"
#include "dsp/precise.h"
#include "dsp/synth.h"
#include "engine/generatorcontrol.h"
#include "engine/streamsource.h"
#include "loopcal/report.h"
#include "measure/analyzer.h"
#include "measure/loopprofile.h"
#include "panel/Form1.h"
#include "panel/benchmonitor.h"
#include "panel/benchreadouts.h"
#include "panel/benchwindow.h"
#include "panel/devicelist.h"
#include "panel/imagecurveview.h"
#include "panel/profilecontrol.h"
#include "panel/spectrumview.h"
#include "panel/trackbar.h"
#include "panel/waterfallview.h"
#include "panel/windowplacement.h"

namespace {

using iqtone::dsp::PreciseSettings;
using iqtone::dsp::SampleFormat;

// --- controls ----------------------------------------------------------------------------------

TEST(BenchControls, RangesResolutionAndSteps) {
  // The window is made on its own here, with no main window and no audio device, so the test reads
  // only what the controls hold and what Settings() reports from them.
  TBenchWindow bench;
  struct Case {
    const char* name;
    QDoubleSpinBox* box;
    double min, max;
    int decimals;  // the resolution: 10^-decimals of the unit
    double step;
  };
  // The limits hold for the rate the window starts with, 48000, hence 24000 at either end for the
  // frequencies. The delay is in microseconds, so three decimals and a step of 0.001 make 1 ns,
  // over a range of 1 ms either way.
  const std::vector<Case> cases = {
      {"tone 1 frequency at 48000", bench.tone1Freq, -24000, 24000, 3, 100},
      {"tone 2 frequency at 48000", bench.tone2Freq, -24000, 24000, 3, 100},
      {"tone 1 level", bench.tone1Level, -150, 0, 2, 1},
      {"delay, 1 ns", bench.delay, -1000, 1000, 3, 0.001},
      {"gain", bench.gain, -6, 6, 4, 0.01},
      {"phase", bench.phase, -45, 45, 4, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.box->minimum(), c.min);
    EXPECT_EQ(c.box->maximum(), c.max);
    EXPECT_EQ(c.box->decimals(), c.decimals);
    EXPECT_DOUBLE_EQ(c.box->singleStep(), c.step);
    EXPECT_FALSE(c.box->toolTip().isEmpty());
  }

  // The frequency range follows the rate: +-rate/2.
  for (std::int32_t r : iqtone::dsp::kPreciseRates) {
    SCOPED_TRACE(r);
    // The rate is looked up by its item data, so the order of the list may change freely. A rate
    // missing from the list gives index -1, and the checks below then fail.
    bench.rate->setCurrentIndex(bench.rate->findData(r));
    EXPECT_EQ(bench.tone1Freq->maximum(), r / 2.0);
    EXPECT_EQ(bench.tone2Freq->minimum(), -r / 2.0);
    EXPECT_EQ(bench.Settings().rate, r);
  }

  // Arrow keys and the wheel step by the chosen step; typed values keep 0.001 Hz.
  bench.rate->setCurrentIndex(bench.rate->findData(192000));
  bench.show();
  // One Up and then two Downs end one step below the start, so both directions are covered: with a
  // step of 100, 1234.567 goes to 1334.567 and then to 1134.567. The second reading is taken from
  // Settings(), so the key presses must also reach the settings.
  for (int i = 0; i < 4; ++i) {
    const double step = TBenchWindow::kSteps[i];
    SCOPED_TRACE(step);
    bench.step->setCurrentIndex(i);
    bench.tone1Freq->setValue(1234.567);
    QTest::keyClick(bench.tone1Freq, Qt::Key_Up);
    EXPECT_NEAR(bench.tone1Freq->value(), 1234.567 + step, 1e-9);
    QTest::keyClick(bench.tone1Freq, Qt::Key_Down);
    QTest::keyClick(bench.tone1Freq, Qt::Key_Down);
    EXPECT_NEAR(bench.Settings().tone1.freqHz, 1234.567 - step, 1e-9);
    const QPointF at(5, 5);
    // Qt gives wheel turns in eighths of a degree, and 120 of them are one notch of a common
    // wheel, so this event must move the value by exactly one step.
    QWheelEvent wheel(at, bench.tone2Freq->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // The start is the negative value nearest zero that three decimals can hold, so the step
    // upward crosses zero: with a step of 100 the result is 99.999.
    bench.tone2Freq->setValue(-0.001);
    QCoreApplication::sendEvent(bench.tone2Freq, &wheel);
    EXPECT_NEAR(bench.tone2Freq->value(), -0.001 + step, 1e-9);
  }
  // Held at the edges.
  bench.tone1Freq->setValue(1e9);
  EXPECT_EQ(bench.Settings().tone1.freqHz, 96000);
}

TEST(BenchControls, EveryControlHasATooltipAndAPlaceInTheKeyboardOrder) {
  TBenchWindow bench;
  bench.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bench));
  // The order of this list is the expected Tab order. A control added to the window between two of
  // these needs its entry at the same place here, or the walk below falls out of step from there
  // on.
  const QList<QWidget*> controls = {bench.tone1On,
                                    bench.tone1Freq,
                                    bench.tone1Level,
                                    bench.tone2On,
                                    bench.tone2Freq,
                                    bench.tone2Level,
                                    bench.step,
                                    bench.presetButtons[0],
                                    bench.presetButtons[1],
                                    bench.presetButtons[2],
                                    bench.presetButtons[3],
                                    bench.delay,
                                    bench.gain,
                                    bench.phase,
                                    bench.swap,
                                    bench.profile->load,
                                    bench.profile->save,
                                    bench.profile->clear,
                                    bench.profile->calibrate,
                                    bench.profile->curve,
                                    bench.profile->correct,
                                    bench.device,
                                    bench.rate,
                                    bench.format,
                                    bench.dither,
                                    bench.start,
                                    bench.stop,
                                    bench.input,
                                    bench.display,
                                    bench.linearity,
                                    bench.averaging};
  QWidget* w = controls.front();
  w->setFocus();
  // Each turn compares the widget reached with the expected one and only then moves on, so the
  // first control is checked too. After one mismatch the later ones tend to fail as well, and the
  // first index traced is the one to look at.
  for (qsizetype i = 0; i < controls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(controls[i]->toolTip().isEmpty());
    EXPECT_EQ(w, controls[i]);
    w = w->nextInFocusChain();
    // Skip the spin boxes' inner line edits.
    while (w != nullptr && w->focusPolicy() == Qt::NoFocus) w = w->nextInFocusChain();
    // A spin box owns a line edit that is a separate widget in Qt's focus chain. It is recognised
    // by its parent being a spin box, and skipped because the user sees the pair as one control.
    while (w != nullptr && w->parentWidget() != nullptr &&
           qobject_cast<QDoubleSpinBox*>(w->parentWidget()) != nullptr) {
      w = w->nextInFocusChain();
    }
  }
}

// --- input ---------------------------------------------------------------------------------------

TEST(BenchInput, ShowsTheInputChosenAndWhatItLost) {
  TBenchWindow bench;
  // An entry's first text is the name a device is known by and its second the label shown in the
  // list. They differ here so that a signal carrying the label instead of the name is noticed.
  DeviceList list;
  list.entries = {{QString(), "None", true},
                  {"card.in", "Line In", true},
                  {"s.monitor", "Mon [monitor]", true}};
  list.current = 0;
  bench.SetInputDevices(list);
  // With None as the current input there is nothing but the generated stream to show, so the
  // choice between the two must be greyed.
  EXPECT_FALSE(bench.display->isEnabled());
  QStringList chosen;
  QObject::connect(&bench, &TBenchWindow::inputDeviceChosen,
                   [&](const QString& name) { chosen << name; });
  // The monitor is taken first, then the line input, then None: the display must go to the input
  // by itself when one is chosen and return to the generated stream when it is taken away.
  struct Case {
    int index;
    const char* name;
    TBenchWindow::Shown shown;
  };
  const Case cases[] = {{2, "s.monitor", TBenchWindow::Shown::kInput},
                        {1, "card.in", TBenchWindow::Shown::kInput},
                        {0, "", TBenchWindow::Shown::kGenerated}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.input->setCurrentIndex(c.index);
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so the test
    // emits it by hand to stand for the click.
    emit bench.input->activated(c.index);
    EXPECT_EQ(chosen.back(), QString::fromUtf8(c.name));
    EXPECT_EQ(bench.Showing(), c.shown);
    EXPECT_EQ(bench.display->isEnabled(), c.index != 0);
  }
  // Nothing lost must leave the label empty, and one frame takes the singular, so 0, 1 and a large
  // count cover the three forms of the text.
  const std::pair<std::uint64_t, const char*> lost[] = {
      {0, ""}, {1, "1 frame lost"}, {96000, "96000 frames lost"}};
  for (const auto& [frames, text] : lost) {
    bench.SetInputFramesLost(frames);
    EXPECT_EQ(bench.inputLost->text(), QString::fromUtf8(text));
  }
  bench.SetInputStatus(QStringLiteral("Input 'Line In' is gone \u2014 retrying"));
  EXPECT_EQ(bench.inputStatus->text(), QStringLiteral("Input 'Line In' is gone \u2014 retrying"));
}

// --- calibration profile -----------------------------------------------------------------------

// A profile of 48000 Hz whose correction is a known smooth function of frequency.
std::complex<double> KnownCorrection(double f) {
  // The magnitude runs from about 0.97 at far negative frequencies to 1.03 at far positive ones,
  // and the phase is that of a 2 us delay less 0.01 rad. At 1000 Hz this gives a magnitude of 1 +
  // 0.03 * tanh(0.25), about 1.0073, and a phase of 0.01257 - 0.01, about 0.0026 rad. The two
  // sides of zero differ, so a mix-up of sign shows.
  return std::polar(1.0 + 0.03 * std::tanh(f / 4000.0), 2 * M_PI * f * 2e-6 - 0.01);
}

// Builds a profile with points on both sides of zero, in rising order of frequency, whose
// corrections are samples of KnownCorrection. Tests can thus compare a loaded or applied
// correction with the function itself, also between the points.
iqtone::measure::CalibrationProfile KnownProfile() {
  iqtone::measure::CalibrationProfile p;
  p.rate = 48000;
  p.output = "card";
  p.input = "card.monitor";
  p.created = "2026-12-15T20:00:00Z";
  std::vector<double> mags;
  // The grid is geometric: 100, 120, 144 and so on up to about 19781 Hz, which is 30 magnitudes
  // and so 60 points in the profile. The frequencies the tests read, up to 15000 Hz, lie inside
  // it.
  for (double f = 100; f < 22000; f *= 1.2) mags.push_back(f);
  // The negative side is pushed from the largest magnitude down, so that the points run from about
  // -19781 to -100 and the positive side can follow without a break in the order.
  for (auto it = mags.rbegin(); it != mags.rend(); ++it) {
    p.points.push_back({-*it, 0.0, 0.0, KnownCorrection(-*it), -40.0, 100.0});
  }
  for (double f : mags) p.points.push_back({f, 0.0, 0.0, KnownCorrection(f), -40.0, 100.0});
  return p;
}

// Reports true only if the file was opened and the whole text was taken. The file is closed, and
// its buffer flushed, when f goes out of scope, so the caller can read it back at once.
bool WriteText(const QString& path, const std::string& text) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) &&
         f.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}

// Follows one profile through its life in the window: loaded, kept over a preset, saved and read
// back, cleared, then loaded again and dropped by a change of rate. At each stage the settings
// sent out and the name shown must agree.
TEST(BenchProfile, LoadAppliesSaveWritesClearRemoves) {
  QTemporaryDir dir;
  const QString good = dir.filePath("card.json");
  ASSERT_TRUE(WriteText(good, iqtone::measure::ProfileToJson(KnownProfile())));
  TBenchWindow bench;
  std::vector<PreciseSettings> emitted;
  QObject::connect(&bench, &TBenchWindow::settingsChanged,
                   [&](const PreciseSettings& s) { emitted.push_back(s); });
  EXPECT_EQ(bench.profile->name->text(), QStringLiteral("No profile"));
  EXPECT_FALSE(bench.profile->save->isEnabled());
  EXPECT_FALSE(bench.profile->clear->isEnabled());

  // Load, Save and Use answer with an error text, and an empty one means success.
  EXPECT_EQ(bench.profile->Load(good), QString());
  ASSERT_EQ(emitted.size(), 1u);
  ASSERT_NE(emitted.back().correction, nullptr);
  // This compares pointers: the settings sent out and those read back must share one correction
  // object, not two equal ones.
  EXPECT_EQ(emitted.back().correction, bench.Settings().correction);
  // None of these frequencies is a point of the profile, so the check covers the values between
  // points too: 700 Hz, for one, lies between 619.2 and 743.0 Hz.
  for (double f : {-15000.0, -1000.0, 700.0, 1900.0, 9000.0}) {
    SCOPED_TRACE(f);
    EXPECT_LT(std::abs(emitted.back().correction->At(f) - KnownCorrection(f)), 2e-4);
  }
  EXPECT_EQ(bench.profile->name->text(), QStringLiteral("Profile: card.json"));
  EXPECT_TRUE(bench.profile->save->isEnabled());

  // A preset keeps the profile, as it keeps the trims.
  bench.ApplyPreset(TBenchWindow::Preset::kTwoTone);
  EXPECT_EQ(emitted.back().correction, bench.profile->Correction());

  const QString copy = dir.filePath("copy.json");
  EXPECT_EQ(bench.profile->Save(copy), QString());
  // The copy is read by the measuring library and not by the window, so a fault that saving and
  // loading had in common could not hide here.
  const auto back = iqtone::measure::ReadProfile(copy.toStdString(), 48000);
  ASSERT_TRUE(back.profile) << back.error;
  EXPECT_EQ(back.profile->points.size(), KnownProfile().points.size());
  EXPECT_EQ(back.profile->input, "card.monitor");

  bench.profile->clear->click();
  EXPECT_EQ(emitted.back().correction, nullptr);
  EXPECT_EQ(bench.profile->name->text(), QStringLiteral("No profile"));
  // The same path was written without trouble above, so the refusal must come from having no
  // profile and not from the file.
  EXPECT_FALSE(bench.profile->Save(copy).isEmpty()) << "nothing to save";

  // A profile is measured at one rate: a change of rate lets it go.
  EXPECT_EQ(bench.profile->Load(good), QString());
  bench.rate->setCurrentIndex(bench.rate->findData(96000));
  EXPECT_EQ(emitted.back().correction, nullptr);
  EXPECT_EQ(bench.profile->name->text(), QStringLiteral("No profile"));
}

// A load that fails must leave the good profile in force: the same correction, the same name and
// no settings signal, whatever is wrong with the file. The error must fit on one line.
TEST(BenchProfile, AFileThatCannotBeUsedChangesNothing) {
  QTemporaryDir dir;
  const QString good = dir.filePath("good.json");
  ASSERT_TRUE(WriteText(good, iqtone::measure::ProfileToJson(KnownProfile())));
  iqtone::measure::CalibrationProfile other = KnownProfile();
  other.rate = 96000;
  struct Case {
    const char* name;
    std::string text;  // written to the file; none for a file that is not there
    bool write;
    const char* says;
  };
  const std::string json = iqtone::measure::ProfileToJson(KnownProfile());
  // The truncated text is the first third of valid JSON, so its outer object is never closed. The
  // binary text is given with its length because it begins with a zero byte, at which a plain C
  // string would end.
  const Case cases[] = {
      {"not there", "", false, ""},
      {"empty", "", true, "not a JSON object"},
      {"truncated", json.substr(0, json.size() / 3), true, "not a JSON object"},
      {"binary", std::string("\x00\xff\x7f{", 4), true, ""},
      {"another rate", iqtone::measure::ProfileToJson(other), true, "is for 96000 Hz"},
  };
  TBenchWindow bench;
  ASSERT_EQ(bench.profile->Load(good), QString());
  // Kept as a pointer, so that the comparison in the loop also notices a correction that was
  // rebuilt with equal values.
  const auto before = bench.Settings().correction;
  int changes = 0;
  QObject::connect(&bench, &TBenchWindow::settingsChanged, [&] { ++changes; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a file name of its own, so the one that writes nothing cannot find a file left
    // by another case.
    const QString path = dir.filePath(QStringLiteral("bad-%1.json").arg(QLatin1String(c.name)));
    if (c.write) {
      ASSERT_TRUE(WriteText(path, c.text));
    }
    const QString error = bench.profile->Load(path);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(error.contains(QLatin1Char('\n'))) << "one line";
    EXPECT_TRUE(error.contains(QLatin1String(c.says))) << error.toStdString();
    EXPECT_EQ(bench.Settings().correction, before);
    EXPECT_EQ(bench.profile->name->text(), QStringLiteral("Profile: good.json"));
    // The count runs on over the cases and is never reset, so a single signal from any of them
    // also fails those after it.
    EXPECT_EQ(changes, 0);
  }
}

// A calibration's result, as the bench hands it over: KnownProfile with a known check.
iqtone::calibrate::LiveCheck KnownCheck() {
  // The three lists run in parallel: entry i of each belongs to the same frequency, so at 250 Hz
  // the image stood at -29.5 dBc before and at -99 dBc after. The values are uneven on purpose of
  // comparison: a reversed or swapped list cannot match.
  iqtone::calibrate::LiveCheck c;
  c.freqHz = {-21000, -9150, -250, 250, 4730, 21000};
  c.beforeDbc = {-6.5, -24.25, -31.0, -29.5, -12.75, -5.0};
  c.afterDbc = {-92.0, -97.5, -101.25, -99.0, -94.5, -88.75};
  return c;
}

// A profile handed over in memory must behave like a loaded one: applied with one settings signal,
// shown under the given name, and open to saving. One that does not fit the bench's rate is
// refused and the profile in use stays.
TEST(BenchProfile, ACalibrationIsAppliedNamedAndSaved) {
  QTemporaryDir dir;
  TBenchWindow bench;
  std::vector<PreciseSettings> emitted;
  QObject::connect(&bench, &TBenchWindow::settingsChanged,
                   [&](const PreciseSettings& s) { emitted.push_back(s); });
  EXPECT_EQ(bench.profile->Use(KnownProfile(), "Calibrated 01:02:03", KnownCheck()), QString());
  ASSERT_EQ(emitted.size(), 1u);
  ASSERT_NE(emitted.back().correction, nullptr);
  for (double f : {-15000.0, 700.0, 9000.0}) {
    SCOPED_TRACE(f);
    EXPECT_LT(std::abs(emitted.back().correction->At(f) - KnownCorrection(f)), 2e-4);
  }
  EXPECT_EQ(bench.profile->name->text(), QStringLiteral("Calibrated 01:02:03"));
  // The name shown is only the time of the calibration, so the tooltip has to say which output and
  // input it was measured between.
  EXPECT_TRUE(bench.profile->name->toolTip().contains(QStringLiteral("card to card.monitor")))
      << bench.profile->name->toolTip().toStdString();
  EXPECT_TRUE(bench.profile->save->isEnabled());
  const QString copy = dir.filePath("calibrated.json");
  EXPECT_EQ(bench.profile->Save(copy), QString());
  const auto back = iqtone::measure::ReadProfile(copy.toStdString(), 48000);
  ASSERT_TRUE(back.profile) << back.error;
  EXPECT_EQ(back.profile->points.size(), KnownProfile().points.size());

  // One of another rate than the bench's is not taken.
  iqtone::measure::CalibrationProfile other = KnownProfile();
  other.rate = 96000;
  EXPECT_TRUE(bench.profile->Use(other, "Calibrated 01:05:00", KnownCheck()).contains("96000"));
  EXPECT_EQ(bench.profile->name->text(), QStringLiteral("Calibrated 01:02:03"));
  // Still the one signal of the first Use: a refused profile must not send settings, not even
  // unchanged ones.
  EXPECT_EQ(emitted.size(), 1u);
}

// The view's points are what the check measured, or the image a loaded profile removes at its
// points; it follows the profile in use while it is open.
TEST(BenchProfile, TheImageRejectionViewShowsTheCheckOrWhatAProfileRemoves) {
  QTemporaryDir dir;
  iqtone::measure::CalibrationProfile loaded = KnownProfile();
  // Every point gets an image level of its own, rising by 0.5 dB from -45 to -15.5 dBc over the 60
  // points, so a curve in the wrong order or shifted by a point does not pass.
  for (std::size_t i = 0; i < loaded.points.size(); ++i) {
    loaded.points[i].imageDbc = -45.0 + 0.5 * static_cast<double>(i);
  }
  const QString file = dir.filePath("card.json");
  ASSERT_TRUE(WriteText(file, iqtone::measure::ProfileToJson(loaded)));
  TBenchWindow bench;
  EXPECT_FALSE(bench.profile->curve->isEnabled()) << "nothing to show";

  const iqtone::calibrate::LiveCheck check = KnownCheck();
  // Use is given a check, so the view has two curves to draw, before and after. A profile loaded
  // from a file brings no check, and the view then has the one curve of its points' image levels.
  ASSERT_EQ(bench.profile->Use(KnownProfile(), "Calibrated 01:02:03", check), QString());
  ASSERT_TRUE(bench.profile->curve->isEnabled());
  bench.profile->curve->click();
  // The view is looked for only after the click that opens it. The same pointer is used to the end
  // of the test, so the open view must be updated in place and not replaced by a new one.
  auto* view = bench.profile->findChild<TImageCurveView*>();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->isVisible());
  EXPECT_EQ(view->Rate(), 48000);
  ASSERT_EQ(view->Curves().size(), 2u);
  EXPECT_EQ(view->Curves()[0].freqHz, check.freqHz);
  EXPECT_EQ(view->Curves()[0].dbc, check.beforeDbc);
  EXPECT_EQ(view->Curves()[1].freqHz, check.freqHz);
  EXPECT_EQ(view->Curves()[1].dbc, check.afterDbc);
  EXPECT_NE(view->Curves()[0].label, view->Curves()[1].label);
  EXPECT_TRUE(view->Title().contains(QStringLiteral("card to card.monitor")));

  ASSERT_EQ(bench.profile->Load(file), QString());
  ASSERT_EQ(view->Curves().size(), 1u);
  ASSERT_EQ(view->Curves()[0].freqHz.size(), loaded.points.size());
  for (std::size_t i = 0; i < loaded.points.size(); ++i) {
    // The profile went through JSON text on its way here, so frequencies and levels are compared
    // with a small tolerance and not exactly.
    EXPECT_NEAR(view->Curves()[0].freqHz[i], loaded.points[i].freqHz, 1e-3);
    EXPECT_NEAR(view->Curves()[0].dbc[i], loaded.points[i].imageDbc, 1e-3);
  }

  bench.profile->clear->click();
  // The view stays open when the profile is cleared but must not go on showing the old curve, and
  // its button is greyed as it was at the start.
  EXPECT_TRUE(view->Curves().empty());
  EXPECT_FALSE(bench.profile->curve->isEnabled());
}

// --- presets -----------------------------------------------------------------------------------

TEST(BenchPresets, GiveTheRenderersPreciseStreamFromAFreshStart) {
  // Only the on state is compared for a tone that is off; its frequency and level are listed to
  // complete the entry and are not checked.
  struct Case {
    TBenchWindow::Preset preset;
    iqtone::dsp::PreciseTone tone1, tone2;
  };
  const std::vector<Case> cases = {
      {TBenchWindow::Preset::kTwoTone, {true, 700, -7}, {true, 1900, -7}},
      {TBenchWindow::Preset::kImageCheck, {true, 1000, -6}, {false, -1000, -6}},
      {TBenchWindow::Preset::kSingleTone, {true, 1000, -6}, {false, -1000, -6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(TBenchWindow::PresetName(c.preset).toStdString());
    TBenchWindow bench;
    bench.rate->setCurrentIndex(bench.rate->findData(96000));
    bench.format->setCurrentIndex(1);  // s24
    PreciseSettings reported;
    int reports = 0;
    // Connected after the rate and format are set, so the one report expected below is that of the
    // preset button and not of the set-up.
    QObject::connect(&bench, &TBenchWindow::settingsChanged, [&](const PreciseSettings& s) {
      reported = s;
      ++reports;
    });
    bench.presetButtons[static_cast<int>(c.preset)]->click();
    EXPECT_EQ(reports, 1);  // one change, however many controls moved
    EXPECT_EQ(reported.tone1.on, c.tone1.on);
    EXPECT_EQ(reported.tone1.freqHz, c.tone1.freqHz);
    EXPECT_EQ(reported.tone1.levelDbfs, c.tone1.levelDbfs);
    EXPECT_EQ(reported.tone2.on, c.tone2.on);
    if (c.tone2.on) {
      EXPECT_EQ(reported.tone2.freqHz, c.tone2.freqHz);
    }
    EXPECT_EQ(reported.rate, 96000);
    EXPECT_EQ(reported.format, SampleFormat::kS24);

    // What plays from a fresh start is what iqtone-render --precise writes for these settings.
    iqtone::engine::StreamSource source;
    // A source made for this case has played nothing yet, so both it and the renderer start from
    // their first sample, and the bytes can be compared one for one.
    source.UsePrecise(reported);
    // 9600 frames of two channels at three bytes each are 57600 bytes, a tenth of a second at
    // 96000 Hz. The renderer is asked for the same number of frames.
    std::vector<std::uint8_t> got(9600 * 6);
    std::int32_t size = static_cast<std::int32_t>(got.size());
    source.Fill(got.data(), size);
    QStringList args = {"--precise", "--rate", "96000", "--format", "s24",
                        "--frames",  "9600",   "-o",    "-"};
    const iqtone::dsp::PreciseTone* tones[] = {&c.tone1, &c.tone2};
    for (int t = 0; t < 2; ++t) {
      const QString n = QString::number(t + 1);
      if (tones[t]->on) {
        // QString::number keeps six significant digits, enough for the round frequencies and
        // levels here. A preset with a finer value would need more digits, or the two streams
        // would differ.
        args << "--f" + n << QString::number(tones[t]->freqHz) << "--level" + n
             << QString::number(tones[t]->levelDbfs);
      } else {
        // A tone that is off is passed to the renderer as an amplitude of 0, because leaving the
        // option out would leave the choice to the renderer's default.
        args << "--a" + n << "0";
      }
    }
    QProcess render;
    render.start(IQTONE_RENDER, args);
    ASSERT_TRUE(render.waitForFinished(60000));
    ASSERT_EQ(render.exitCode(), 0) << render.readAllStandardError().toStdString();
    const QByteArray rendered = render.readAllStandardOutput();
    const std::vector<std::uint8_t> expected(rendered.begin(), rendered.end());
    // Equal to the last byte: a difference of one step in a single sample, or one frame too many,
    // fails the test.
    EXPECT_EQ(got, expected);
  }
}

// --- the window and the bench together ---------------------------------------------------------

TEST_F(BenchWithWindowTest, BenchTakesTheGeneratorAndHandsItBackContinuously) {
  TForm1& f = *form_;
  Play(4);  // the silent start-up buffers
  // Two buffers on, the classic 1 kHz tone plays, its onset behind.
  const std::size_t from = Played() + 2 * static_cast<std::size_t>(f.AudioOut1->BufferSize());
  // These are the classic window's controls that act on the generator. While the bench has it they
  // must be greyed and say why; otherwise two windows would be setting one stream.
  const QList<QWidget*> classic = {f.Button1,   f.Button2, f.TrackBar1, f.TrackBar2, f.TrackBar3,
                                   f.TrackBar4, f.deltrb,  f.FDSP,      f.fdsp2,     f.deledt};

  OpenBench();
  ASSERT_TRUE(f.Bench);
  for (QWidget* w : classic) {
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_EQ(w->toolTip(), TForm1::BenchInChargeText());
  }
  EXPECT_EQ(f.StatusLine->text(), TForm1::BenchInChargeText());
  EXPECT_FALSE(f.PreciseAction->isEnabled());
  EXPECT_TRUE(f.Generator->BenchInCharge());
  EXPECT_TRUE(f.Generator->PlaysOnAudioSide()) << "the bench's stream is not on the adapter";
  Play(2);
  // Everything from here to the close is changed while the card goes on playing, with two buffers
  // after each group of changes, so each of the transitions is in the frames examined at the end.
  f.Bench->ApplyPreset(TBenchWindow::Preset::kTwoTone);
  Play(2);
  f.Bench->gain->setValue(0.5);
  f.Bench->phase->setValue(2.0);
  f.Bench->delay->setValue(-3.25);
  Play(2);
  f.Bench->close();
  // Posted events are delivered before the window's state is read, so that the hand-over set off
  // by close() has been completed.
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(f.Bench);
  for (QWidget* w : classic) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_TRUE(f.StatusLine->text().isEmpty());
  // The generator must be back where it was before the bench: on the classic synthesis, and no
  // longer played on the audio side.
  EXPECT_FALSE(f.Generator->Source().Precise());
  EXPECT_FALSE(f.Generator->PlaysOnAudioSide());
  Play(3);
  // A hand-over that kept the card waiting would show here as an underrun even if the frames
  // themselves joined smoothly.
  EXPECT_EQ(sound_.outputState()->underruns, 0u);

  // One open for it all: the classic layout carried the bench's stream.
  EXPECT_EQ(Opens(), 1);
  const auto s = continuity::Decode(PlayedFrom(from));
  const double classicPeak = 16000;
  // The highest peak of the two-tone: both tones of -7 dBFS at their crest together, raised by the
  // 0.5 dB gain trim. That is 2 * 0.4467 * 1.0593, about 0.946 of full scale, so it is not
  // clipped.
  const double twoTone = 2 * continuity::DbfsPeak(-7) * std::pow(10.0, 0.5 / 20);
  // The largest step a smooth hand-over can make between two frames: that of the steepest of the
  // three signals, plus what a 2 ms fade between the loudest levels adds, plus a margin of 2. A
  // jump in phase or level would exceed it.
  const double bound =
      std::max({continuity::Slope({{classicPeak, 1000}}, 48000),
                continuity::Slope({{continuity::DbfsPeak(-6), 1000}}, 48000),
                continuity::Slope({{twoTone / 2, 700}, {twoTone / 2, 1900}}, 48000)}) +
      continuity::FadeStep(classicPeak, twoTone, 0.002, 48000) + 2;
  const auto [step, at] = continuity::LargestStep(s);
  EXPECT_LE(step, bound) << "at frame " << at;
  // One silent frame can occur in a continuous signal; two in a row would mean a gap in the
  // stream.
  EXPECT_LE(continuity::LongestSilence(s), 1u);
}

// Without a sound server there is no input to record what comes back: Calibrate… is greyed and
// says why, playing or not.
TEST_F(BenchWithWindowTest, CalibrateIsGreyedWithoutAnInput) {
  TForm1& f = *form_;
  // The backend is set to gone before the stream is ended, so that whatever the window does on
  // hearing of the loss already finds no server. The events are then processed before the bench is
  // opened.
  sound_.backend().setState(iqtone::audio::SoundBackend::State::kGone);
  sound_.output()->end(iqtone::audio::StreamEventKind::kServerLost,
                       iqtone::audio::StreamError::kNoServer);
  QCoreApplication::processEvents();
  OpenBench();
  ASSERT_TRUE(f.Bench);
  ASSERT_EQ(f.Bench->input->count(), 1) << "an input to choose without a server";
  EXPECT_EQ(f.Bench->input->itemText(0), QStringLiteral("None"));
  QPushButton* calibrate = f.Bench->profile->calibrate;
  // Stop comes first and Start second, so the button is looked at in both states: with the bench
  // stopped and after it was asked to play.
  for (QPushButton* press : {f.Bench->stop, f.Bench->start}) {
    press->click();
    EXPECT_FALSE(calibrate->isEnabled());
    EXPECT_TRUE(calibrate->toolTip().contains(QStringLiteral("Choose an Input")))
        << calibrate->toolTip().toStdString();
  }
  f.Bench->close();
}

// A new rate or format needs the device opened anew, and that must happen within SetSettings
// itself, once for both changes together. After each change the backend's format, the adapter's
// wave format and the length of the buffers must all tell the same layout.
TEST_F(BenchWithWindowTest, NewRateOrFormatOpensTheDeviceOnceAtOnce) {
  using iqtone::audio::Encoding;
  using iqtone::audio::StreamFormat;
  TForm1& f = *form_;
  Play(2);
  OpenBench();
  ASSERT_EQ(Opens(), 1);
  struct Case {
    std::int32_t rate;
    int format;  // index: s16, s24, s32, f32
    std::uint16_t tag, bits, blockAlign;
    Encoding encoding;
  };
  // The block size is two channels times the bytes of a sample: s24 is packed in three bytes and
  // gives 6, s32 and f32 give 8, s16 gives 4. Only f32 carries the floating-point tag.
  const std::vector<Case> cases = {{192000, 1, WAVE_FORMAT_PCM, 24, 6, Encoding::kS24},
                                   {96000, 2, WAVE_FORMAT_PCM, 32, 8, Encoding::kS32},
                                   {384000, 3, WAVE_FORMAT_IEEE_FLOAT, 32, 8, Encoding::kF32},
                                   {44100, 0, WAVE_FORMAT_PCM, 16, 4, Encoding::kS16}};
  // Every buffer of the open as long as the layout's: the length each was last written with.
  const auto written = [&](std::int32_t bytes) {
    const TAudioOut& out = *f.AudioOut1;
    for (int slot = 0; slot < out.NumBuffers(); ++slot) {
      EXPECT_EQ(out.Header(slot)->dwBufferLength, static_cast<std::uint32_t>(bytes)) << slot;
    }
  };
  // Starts at the one open made before the bench changed anything. Each case adds one, so an extra
  // open in any case also throws out the count of the later ones.
  long opens = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    // Rate and format in one settings change, as a preset or SetSettings makes it.
    PreciseSettings s = f.Bench->Settings();
    s.rate = c.rate;
    // The table's number is turned straight into the enum, so the order of SampleFormat must stay
    // s16, s24, s32, f32.
    s.format = static_cast<SampleFormat>(c.format);
    f.Bench->SetSettings(s);
    ++opens;
    EXPECT_EQ(Opens(), opens);
    EXPECT_TRUE(sound_.outputState()->open);
    EXPECT_EQ(sound_.outputState()->config.format, (StreamFormat{c.rate, 2, c.encoding}));
    const WAVEFORMATEX& format = f.AudioOut1->Format();
    EXPECT_EQ(format.nSamplesPerSec, static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(format.wFormatTag, c.tag);
    EXPECT_EQ(format.wBitsPerSample, c.bits);
    EXPECT_EQ(format.nBlockAlign, c.blockAlign);
    // Buffers of the classic length in time, whole frames of the new layout.
    written(TGeneratorControl::BufferBytes(c.rate, s.format));
    Play(2);
  }
  f.Bench->close();
  QCoreApplication::sendPostedEvents();
  // The last case differs from the classic layout in its rate alone, 44100 against 48000, and
  // closing the bench must still open the device once more to bring 48000 back.
  EXPECT_EQ(Opens(), opens + 1);
  EXPECT_EQ(sound_.outputState()->config.format, (StreamFormat{48000, 2, Encoding::kS16}));
  EXPECT_EQ(f.AudioOut1->Format().nSamplesPerSec, 48000u);
  EXPECT_EQ(f.AudioOut1->Format().wBitsPerSample, 16);
  // The classic buffer: 22000 bytes at 4 bytes a frame are 5500 frames, or about 115 ms at 48000
  // Hz.
  written(22000);
  Play(2);
}

// Turns on the precise synthesis from the classic window, without the bench. The settings in use
// must be those of the window's own controls, must follow them while it is on, and the whole
// change must go without opening the device again.
TEST_F(BenchWithWindowTest, PreciseSynthesisPlaysTheWindowsSettings) {
  TForm1& f = *form_;
  Play(4);
  f.PreciseAction->setChecked(true);
  EXPECT_TRUE(f.Generator->Source().Precise());
  const PreciseSettings s = f.Generator->Source().PreciseSettingsInUse();
  EXPECT_EQ(s.tone1.freqHz, 1000);
  EXPECT_DOUBLE_EQ(s.tone1.levelDbfs, iqtone::dsp::PercentToDbfs(100));
  // One key press each on the delay and on the second frequency: the first must arrive as 0.1 us,
  // the second as -1 Hz, so the sign of a step to the left is kept.
  QTest::keyClick(f.deltrb, Qt::Key_Right);  // 0.1 us
  QTest::keyClick(f.TrackBar3, Qt::Key_Left);
  const PreciseSettings moved = f.Generator->Source().PreciseSettingsInUse();
  EXPECT_DOUBLE_EQ(moved.delayUs, 0.1);
  EXPECT_EQ(moved.tone2.freqHz, -1);
  f.PreciseAction->setChecked(false);
  EXPECT_FALSE(f.Generator->Source().Precise());
  EXPECT_EQ(Opens(), 1);
}

// The readouts shown are iqtone-analyze's on the frames they were measured on.
TEST_F(BenchWithWindowTest, ReadoutsAreTheAnalyzersOnTheSameFrames) {
  TForm1& f = *form_;
  OpenBench();
  PreciseSettings s = f.Bench->Settings();
  s.format = SampleFormat::kS24;
  // Both tones are below full scale together, so the clip light must stay out, as the last line of
  // the test checks.
  s.tone1 = {true, 700, -7};
  s.tone2 = {true, 1900, -7};
  // A gain error of 0.2 dB between the channels is a ratio of 1.0233 and gives an image of 0.0233
  // / 2.0233, about -38.8 dBc, far above the noise of s24.
  s.gainDb = 0.2;  // an image to read
  f.Bench->SetSettings(s);
  Play(8);
  ASSERT_TRUE(f.BenchMonitor->UpdateReadouts());
  const TBenchReadouts* r = f.Bench->Readouts();
  const auto& frames = f.BenchMonitor->LastReadoutFrames();
  // Two channels of three bytes make 6 bytes a frame. The size is checked first, as the analyzer
  // below is told to read the bytes as exactly this layout.
  ASSERT_EQ(frames.size(), f.BenchMonitor->ReadoutFrames() * 6);

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile raw(dir.filePath("frames.raw"));
  ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
  raw.write(reinterpret_cast<const char*>(frames.data()), static_cast<qint64>(frames.size()));
  raw.close();
  QProcess analyze;
  analyze.start(IQTONE_ANALYZE,
                {"--raw", "--rate", "48000", "--format", "s24", "--json", raw.fileName()});
  ASSERT_TRUE(analyze.waitForFinished(60000));
  ASSERT_EQ(analyze.exitCode(), 0) << analyze.readAllStandardError().toStdString();
  const QJsonObject report = QJsonDocument::fromJson(analyze.readAllStandardOutput()).object();
  ASSERT_FALSE(report.isEmpty());

  // The shown text, read back as a number; the minus sign is the typographic one.
  auto shown = [&](const QString& key) {
    QString t = r->Text(key);
    t.replace(QChar(0x2212), QLatin1Char('-'));
    // The text is a number followed by its unit, so the part before the first space is the number.
    return t.section(QLatin1Char(' '), 0, 0).toDouble();
  };
  auto near = [&](const QString& key, double want, int decimals) {
    SCOPED_TRACE(key.toStdString());
    ASSERT_FALSE(r->Text(key).isEmpty());
    // Rounded once for the JSON and once for the display.
    EXPECT_NEAR(shown(key), want, 0.5 * std::pow(10.0, -decimals) + 1e-4);
  };
  const QJsonArray tones = report["tones"].toArray();
  ASSERT_EQ(tones.size(), 2);
  for (int i = 0; i < 2; ++i) {
    const QJsonObject t = tones[i].toObject();
    const QString k = QStringLiteral("tone%1.").arg(i + 1);
    near(k + "freq", t["frequencyHz"].toDouble(), 3);
    near(k + "level", t["levelDbfs"].toDouble(), 2);
    near(k + "image", t["imageDbc"].toDouble(), 1);
  }
  near("pep", report["pepDbfs"].toDouble(), 2);
  for (const QJsonValue& v : report["imd"].toArray()) {
    const QJsonObject m = v.toObject();
    const QString k = QStringLiteral("imd%1.%2.").arg(m["order"].toInt()).arg(m["side"].toString());
    // The analyzer may give a product no value, and the JSON then holds no number; such an entry
    // is passed over instead of being compared with 0.
    if (m["dbc"].isDouble()) near(k + "dbc", m["dbc"].toDouble(), 1);
    if (m["dbPep"].isDouble()) near(k + "pep", m["dbPep"].toDouble(), 1);
  }
  near("peak", report["peakDbfs"].toDouble(), 2);
  near("headroom", report["headroomDb"].toDouble(), 2);
  EXPECT_FALSE(r->ClipLit());
}

// A single tone shows its THD and THD+N, the multitone its MTPR and a table of its tones and no
// two-tone products (its products land on its own tones): each as iqtone-analyze reads the same
// frames.
TEST_F(BenchWithWindowTest, DistortionReadoutsAreTheAnalyzersToo) {
  TForm1& f = *form_;
  OpenBench();
  // Lists for each preset the readouts that must have a value, the ones that must be empty, and
  // the number of rows in the table of tones. Both presets run in the same window, so what the
  // first one showed must also disappear for the second.
  struct Case {
    TBenchWindow::Preset preset;
    std::vector<std::pair<const char*, const char*>> shown;  // readout key, JSON key
    std::vector<const char*> hidden;
    int tableRows;
  };
  const std::vector<Case> cases = {
      {TBenchWindow::Preset::kSingleTone,
       {{"thd", "thdDb"},
        {"thdn", "thdnDb"},
        {"sinad", "sinadDb"},
        {"snr", "snrDb"},
        {"crest", "crestFactorDb"}},
       {"mtpr", "imd3.lower.dbc", "pep"},
       0},
      {TBenchWindow::Preset::kMultitone,
       {{"sinad", "sinadDb"}, {"snr", "snrDb"}, {"crest", "crestFactorDb"}},
       {"thd", "thdn", "imd3.lower.dbc", "imd3.upper.dbc", "imd5.upper.pep", "pep"},
       31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.preset));
    f.Bench->ApplyPreset(c.preset);
    // The settings are read back after the preset was applied, so changing the format leaves the
    // preset's tones as they are.
    PreciseSettings s = f.Bench->Settings();
    s.format = SampleFormat::kS24;
    f.Bench->SetSettings(s);
    Play(8);
    ASSERT_TRUE(f.BenchMonitor->UpdateReadouts());
    const TBenchReadouts* r = f.Bench->Readouts();
    const auto& frames = f.BenchMonitor->LastReadoutFrames();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile raw(dir.filePath("frames.raw"));
    ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
    raw.write(reinterpret_cast<const char*>(frames.data()), static_cast<qint64>(frames.size()));
    raw.close();
    QProcess analyze;
    analyze.start(IQTONE_ANALYZE,
                  {"--raw", "--rate", "48000", "--format", "s24", "--json", raw.fileName()});
    ASSERT_TRUE(analyze.waitForFinished(60000));
    const QJsonObject report = QJsonDocument::fromJson(analyze.readAllStandardOutput()).object();
    ASSERT_FALSE(report.isEmpty());
    for (const auto& [key, json] : c.shown) {
      SCOPED_TRACE(key);
      QString t = r->Text(QLatin1String(key));
      ASSERT_FALSE(t.isEmpty());
      t.replace(QChar(0x2212), QLatin1Char('-'));
      // A key missing from the report would read as 0 and could be taken for a value, so it is
      // made sure first that the JSON holds a number.
      ASSERT_TRUE(report[QLatin1String(json)].isDouble());
      // One decimal is shown, which rounds by at most 0.05; the remaining 0.001 allows for the
      // rounding of the JSON.
      EXPECT_NEAR(t.section(QLatin1Char(' '), 0, 0).toDouble(),
                  report[QLatin1String(json)].toDouble(), 0.051);
    }
    for (const char* key : c.hidden) EXPECT_TRUE(r->Text(QLatin1String(key)).isEmpty()) << key;
    EXPECT_EQ(r->ToneTableRows(), c.tableRows);
    if (c.preset == TBenchWindow::Preset::kMultitone) {
      ASSERT_TRUE(report["multitone"].isObject());
      QString t = r->Text(QStringLiteral("mtpr"));
      t.replace(QChar(0x2212), QLatin1Char('-'));
      EXPECT_NEAR(t.section(QLatin1Char(' '), 0, 0).toDouble(),
                  report["multitone"].toObject()["mtprDb"].toDouble(), 0.051);
      // The first and the last of the 31 rows, so the table must run from the lowest tone to the
      // highest.
      EXPECT_EQ(r->ToneTableRow(0).value(0), QStringLiteral("300.0"));
      EXPECT_EQ(r->ToneTableRow(30).value(0), QStringLiteral("21300.0"));
    }
  }
}

// A marker on a tone, on an image and on the second tone reads what iqtone-analyze reads on the
// readouts' frames; the keys move it from line to line and the delta marker reads the difference.
TEST_F(BenchWithWindowTest, MarkerReadsWhatTheAnalyzerReads) {
  TForm1& f = *form_;
  OpenBench();
  PreciseSettings s = f.Bench->Settings();
  s.format = SampleFormat::kS24;
  s.tone1 = {true, 700, -7};
  s.tone2 = {true, 1900, -13};
  s.gainDb = 0.3;  // an image to read
  f.Bench->SetSettings(s);
  Play(8);
  ASSERT_TRUE(f.BenchMonitor->UpdateSpectrum());
  ASSERT_TRUE(f.BenchMonitor->UpdateReadouts());
  const auto& frames = f.BenchMonitor->LastReadoutFrames();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile raw(dir.filePath("frames.raw"));
  ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
  raw.write(reinterpret_cast<const char*>(frames.data()), static_cast<qint64>(frames.size()));
  raw.close();
  QProcess analyze;
  analyze.start(IQTONE_ANALYZE,
                {"--raw", "--rate", "48000", "--format", "s24", "--json", raw.fileName()});
  ASSERT_TRUE(analyze.waitForFinished(60000));
  const QJsonObject report = QJsonDocument::fromJson(analyze.readAllStandardOutput()).object();
  const QJsonArray tones = report["tones"].toArray();
  ASSERT_EQ(tones.size(), 2);
  TSpectrumView* view = f.Bench->Spectrum();
  const double top = tones[0].toObject()["levelDbfs"].toDouble();
  // The click is given beside the line, while the marker must settle on the line itself: a click
  // at 712 Hz has to read the tone at 700 Hz.
  struct Want {
    double clickHz;  // a few pixels off the line
    double freqHz, levelDbfs;
  };
  const QJsonObject t1 = tones[0].toObject(), t2 = tones[1].toObject();
  // The third entry is the image of tone 1, at its frequency with the sign turned. Its level is
  // that of the tone plus the image's dBc: with 0.3 dB of gain the image is about -35.3 dBc, so a
  // tone at -7 dBFS has its image near -42.3 dBFS.
  const std::vector<Want> wants = {
      {712, t1["frequencyHz"].toDouble(), t1["levelDbfs"].toDouble()},
      {1890, t2["frequencyHz"].toDouble(), t2["levelDbfs"].toDouble()},
      {-705, -t1["frequencyHz"].toDouble(), t1["levelDbfs"].toDouble() + t1["imageDbc"].toDouble()},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.clickHz);
    ASSERT_TRUE(view->PlaceMarker(w.clickHz));
    ASSERT_TRUE(view->Marker());
    EXPECT_NEAR(view->Marker()->freqHz, w.freqHz, 0.01);
    EXPECT_NEAR(view->Marker()->levelDbfs, w.levelDbfs, 0.05);
    ASSERT_TRUE(view->Marker()->dbc);
    // The dBc of a marker is counted from tone 1, the stronger one, so tone 2 reads -13 - (-7) =
    // -6 dBc.
    EXPECT_NEAR(*view->Marker()->dbc, w.levelDbfs - top, 0.05);
  }
  view->setFocus();
  // The marker is on the image when P is pressed and must go to the strongest line, 700 Hz. D
  // leaves the delta marker there, and N takes the main marker on to 1900 Hz.
  QTest::keyClick(view, Qt::Key_P);
  EXPECT_NEAR(view->Marker()->freqHz, 700, 0.01);
  QTest::keyClick(view, Qt::Key_D);
  QTest::keyClick(view, Qt::Key_N);
  EXPECT_NEAR(view->Marker()->freqHz, 1900, 0.01);
  ASSERT_TRUE(view->DeltaMarker());
  const QStringList text = view->MarkerText();
  ASSERT_EQ(text.size(), 3);
  // The third line of the text is the difference between the two markers, 1900 - 700 = 1200 Hz,
  // with the typographic minus sign in its name.
  EXPECT_TRUE(text[2].startsWith(QStringLiteral("M\u2212D  1200.0"))) << text[2].toStdString();
  // A click where there is nothing but noise still reads the spectrum's highest bin there.
  ASSERT_TRUE(view->PlaceMarker(-15000));
  EXPECT_EQ(view->Marker()->what, "peak");
  EXPECT_LT(view->Marker()->levelDbfs, -100);
  QTest::keyClick(view, Qt::Key_Escape);
  EXPECT_FALSE(view->Marker());
  EXPECT_FALSE(view->DeltaMarker());
}

// The bench goes beside the classic window where the screen has room, never over it.
TEST(BenchPlacement, BesideTheClassicWindowWhereThereIsRoom) {
  const QRect screen(0, 0, 1920, 1080);
  const QSize bench(1300, 700);
  // With a bench of 1300 by 700 on this screen: 520 + 1300 = 1820 fits on the right; 1500 - 1300 =
  // 200 is left over on the left. With the classic window at 700 neither side has room, and below
  // or above it the bench is moved to 1920 - 1300 = 620 to stay within the screen.
  struct Case {
    QRect classic;
    QPoint want;
  };
  for (const Case& c : std::vector<Case>{
           {{0, 0, 520, 400}, {520, 0}},         // room on the right
           {{1500, 100, 420, 400}, {200, 100}},  // room on the left
           {{700, 0, 600, 300}, {620, 300}},     // below, moved to stay on the screen
           {{700, 750, 600, 300}, {620, 50}},    // above
       }) {
    const QPoint p = PlaceBeside(c.classic, bench, screen);
    EXPECT_EQ(p, c.want) << c.classic.x() << "," << c.classic.y();
    EXPECT_FALSE(QRect(p, bench).intersects(c.classic));
    EXPECT_TRUE(screen.contains(QRect(p, bench)));
  }
  // No room anywhere: kept on the screen.
  const QPoint p = PlaceBeside({0, 0, 1900, 1000}, bench, screen);
  // The classic window takes nearly the whole screen here, so an overlap cannot be avoided and
  // only staying on the screen is asked for.
  EXPECT_TRUE(screen.contains(QRect(p, bench)));
}

// A monitor's name shows whole in the Input list, and the open list is as wide as its longest
// name.
TEST_F(BenchWithWindowTest, InputListShowsTheWholeName) {
  TForm1& f = *form_;
  OpenBench();
  DeviceList devices;
  devices.entries = {
      {QString(), QStringLiteral("None")},
      {QStringLiteral("null.monitor"), QStringLiteral("Monitor of Null Output")},
      {QStringLiteral("usb"), QStringLiteral("USB Audio CODEC Analog Stereo input")}};
  devices.current = 1;
  f.Bench->SetInputDevices(devices);
  QCoreApplication::processEvents();
  QComboBox* box = f.Bench->input;
  // The room for the text depends on the style's arrow and frame, so the style itself is asked.
  // The option is filled by hand from the box, and marked as not editable because the field can
  // differ for an editable one.
  QStyleOptionComboBox option;
  option.initFrom(box);
  option.editable = false;
  const QRect field =
      box->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box);
  EXPECT_GE(field.width(),
            box->fontMetrics().horizontalAdvance(QStringLiteral("Monitor of Null Output")));
  // The popup is measured with its own font against the longest label, that of the third entry,
  // which is not the current one.
  EXPECT_GE(box->view()->minimumWidth(),
            box->view()->fontMetrics().horizontalAdvance(devices.entries[2].label));
  // A label too long for the closed box can still be read in full from the tooltip of its entry.
  EXPECT_EQ(box->itemData(2, Qt::ToolTipRole).toString(), devices.entries[2].label);
}

// Every text of the bench fits its widget, at the normal font and at twice its size (a 192 DPI
// screen with the fonts at 96 DPI's points), with readouts of every kind shown: the width the
// font measures against the room the widget has for it.
TEST_F(BenchWithWindowTest, EveryTextFitsAtEveryScale) {
  TForm1& f = *form_;
  OpenBench();
  const QFont base = f.Bench->font();
  for (const double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    // Scaled from the font kept at the start and not from the current one, so the factors do not
    // multiply from one turn to the next.
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * scale);
    f.Bench->setFont(font);
    f.Bench->ApplyPreset(TBenchWindow::Preset::kSingleTone);
    Play(8);
    ASSERT_TRUE(f.BenchMonitor->UpdateReadouts());
    QCoreApplication::processEvents();
    // The events processed before this let the new font and readouts reach the layout, so the size
    // hint is up to date; those after it let the layout give the widgets their new widths before
    // they are measured.
    f.Bench->resize(f.Bench->sizeHint());
    QCoreApplication::processEvents();
    int checked = 0;
    for (QWidget* w : f.Bench->findChildren<QWidget*>()) {
      // Counts a widget as visible if it would be shown along with the bench, so hidden readouts
      // are left out.
      if (!w->isVisibleTo(f.Bench)) continue;
      const QFontMetrics fm = w->fontMetrics();
      QString text;
      int room = 0;
      if (auto* l = qobject_cast<QLabel*>(w); l != nullptr && !l->wordWrap()) {
        // An ampersand marks the shortcut letter and is not drawn as a character, so it must not
        // be counted in the width. Labels that wrap are left out, since their text need not fit on
        // one line.
        text = l->text().remove(QLatin1Char('&'));
        room = l->contentsRect().width() - 2 * l->margin();
      } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        text = b->text().remove(QLatin1Char('&'));
        // A button keeps 8 pixels for its frame. A check box also gives up the width of its box,
        // taken here as that of its icon.
        room = b->width() - (qobject_cast<QCheckBox*>(w) ? b->iconSize().width() + 8 : 8);
      } else if (auto* c = qobject_cast<QComboBox*>(w)) {
        QStyleOptionComboBox option;
        option.initFrom(c);
        text = c->currentText();
        room = c->style()
                   ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, c)
                   .width();
      }
      if (text.isEmpty()) continue;
      ++checked;
      EXPECT_LE(fm.horizontalAdvance(text), room)
          << w->metaObject()->className() << " " << w->objectName().toStdString() << " \""
          << text.toStdString() << "\"";
    }
    // The controls' captions, the presets, the lists and the readouts' rows.
    EXPECT_GE(checked, 50);
    std::printf("scale %.0f: %d texts, the bench %dx%d\n", scale, checked, f.Bench->width(),
                f.Bench->height());
  }
  f.Bench->setFont(base);
}

// Readouts that come and go with the stream do not grow the window.
TEST_F(BenchWithWindowTest, WindowDoesNotGrowAsReadoutsAppear) {
  TForm1& f = *form_;
  OpenBench();
  QCoreApplication::processEvents();
  // The size is taken before any readout has a value. It is compared after each preset in turn, so
  // growth caused by one preset would also show in the later ones.
  const QSize first = f.Bench->size();
  for (const auto preset : {TBenchWindow::Preset::kSingleTone, TBenchWindow::Preset::kTwoTone,
                            TBenchWindow::Preset::kMultitone, TBenchWindow::Preset::kImageCheck}) {
    SCOPED_TRACE(static_cast<int>(preset));
    f.Bench->ApplyPreset(preset);
    Play(8);
    ASSERT_TRUE(f.BenchMonitor->UpdateReadouts());
    QCoreApplication::processEvents();
    EXPECT_LE(f.Bench->height(), first.height());
    EXPECT_LE(f.Bench->width(), first.width());
  }
}

// The waterfall's newest line shows where the tone is in the fixed scale's colour of its level,
// the floor elsewhere; it keeps as many lines as its history, and a new history starts afresh.
TEST_F(BenchWithWindowTest, WaterfallShowsTheToneAndKeepsItsHistory) {
  TForm1& f = *form_;
  OpenBench();
  TWaterfallView* w = f.Bench->Waterfall();
  const int rows = 100;
  f.Bench->history->setCurrentIndex(f.Bench->history->findData(rows));
  ASSERT_EQ(w->History(), rows);
  PreciseSettings s = f.Bench->Settings();
  s.format = SampleFormat::kS24;
  s.tone1 = {true, 6000, -20};
  s.tone2 = {false, 1900, -7};
  f.Bench->SetSettings(s);
  Play(8);
  // Ten more spectra are drawn than the history holds, so the oldest lines must have been dropped
  // for the count to stay at 100.
  for (int i = 0; i < rows + 10; ++i) {
    Play(1);
    ASSERT_TRUE(f.BenchMonitor->UpdateSpectrum());
  }
  EXPECT_EQ(w->RowsHeld(), rows);
  const QImage lines = w->Rows();
  ASSERT_EQ(lines.height(), rows);
  // The columns run from -24000 to 24000 Hz, so 6000 Hz lies at 30000 / 48000 = 0.625 of the
  // width. A few columns on either side are searched, to allow for rounding.
  const int at = static_cast<int>(std::lround((6000.0 + 24000.0) / 48000.0 * lines.width()));
  QRgb hottest = 0;
  int hottestAt = -1;
  for (int x = at - 3; x <= at + 3; ++x) {
    // Row 0 is the newest line. The brightest column is taken, and if all the columns searched
    // were black hottestAt would stay at -1 and fail the check below.
    if (qGray(lines.pixel(x, 0)) > qGray(hottest)) {
      hottest = lines.pixel(x, 0);
      hottestAt = x;
    }
  }
  EXPECT_GE(hottestAt, 0);
  // The column holding the tone is drawn in the colour of about -20 dBFS, a column far away in
  // that of the floor, far below.
  EXPECT_EQ(hottest, TWaterfallView::ColourOf(-20.0));
  // An eighth of the width is -18000 Hz, well away from both the tone and the place of its image
  // at -6000 Hz.
  EXPECT_LT(qGray(lines.pixel(lines.width() / 8, 0)), qGray(TWaterfallView::ColourOf(-120)));
  f.Bench->history->setCurrentIndex(f.Bench->history->findData(600));
  EXPECT_EQ(w->RowsHeld(), 0);
}

// The reference level and range move the trace: a tone's peak is drawn where its level falls
// between the top and the bottom set.
TEST_F(BenchWithWindowTest, ReferenceLevelAndRangeScaleTheTrace) {
  TForm1& f = *form_;
  OpenBench();
  PreciseSettings s = f.Bench->Settings();
  s.format = SampleFormat::kS24;
  s.tone1 = {true, 1000, -30};
  s.tone2 = {false, 1900, -7};
  f.Bench->SetSettings(s);
  f.Bench->resize(1200, 800);
  Play(8);
  TSpectrumView* view = f.Bench->Spectrum();
  const QColor trace = view->palette().color(QPalette::Highlight);
  // The topmost row of the trace, as a fraction of the plot's rows from the top.
  const auto peakAt = [&](double top, int range) {
    f.Bench->reference->setValue(top);
    f.Bench->range->setCurrentIndex(f.Bench->range->findData(range));
    EXPECT_DOUBLE_EQ(view->TopDbfs(), top);
    EXPECT_DOUBLE_EQ(view->BottomDbfs(), top - range);
    Play(2);
    EXPECT_TRUE(f.BenchMonitor->UpdateSpectrum());
    const QImage image = view->grab().toImage();
    int first = -1, lastRow = -1;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        // The colour must match exactly, so pixels blended at the edges of the line are not
        // counted. Rows are scanned from the top, which makes the first match the peak and the
        // last one the bottom.
        if (image.pixelColor(x, y) == trace) {
          if (first < 0) first = y;
          lastRow = y;
        }
      }
    }
    return std::pair<int, int>(first, lastRow);
  };
  const auto [wideTop, wideBottom] = peakAt(0, 200);
  const auto [narrowTop, narrowBottom] = peakAt(-20, 50);
  ASSERT_GE(wideTop, 0);
  ASSERT_GE(narrowTop, 0);
  // -30 dBFS: 15 % of the way down 200 dB from 0, 20 % of 50 dB from -20; the trace's lowest
  // rows (its noise, held at the bottom) mark the plot's bottom in both.
  const double plot = wideBottom;  // the top of the plot is within a few rows of 0
  EXPECT_NEAR(wideTop / plot, 0.15, 0.03);
  EXPECT_NEAR(narrowTop / static_cast<double>(narrowBottom), 0.20, 0.03);
}

// On the log scale the axis reads in decades, a tone is drawn where its frequency falls on that
// scale, and a click there puts the marker on it.
TEST_F(BenchWithWindowTest, LogFrequencyScalePlacesTheToneAndTheMarker) {
  TForm1& f = *form_;
  OpenBench();
  PreciseSettings s = f.Bench->Settings();
  s.format = SampleFormat::kS24;
  s.tone1 = {true, 1000, -10};
  s.tone2 = {false, 1900, -7};
  f.Bench->SetSettings(s);
  f.Bench->resize(1200, 800);
  f.Bench->logFrequency->setChecked(true);
  Play(8);
  ASSERT_TRUE(f.BenchMonitor->UpdateSpectrum());
  ASSERT_TRUE(f.BenchMonitor->UpdateReadouts());
  TSpectrumView* view = f.Bench->Spectrum();
  ASSERT_TRUE(view->LogFrequency());
  const QStringList labels = view->FrequencyLabels();
  for (const char* want : {"10 Hz", "100 Hz", "1 kHz", "10 kHz"}) {
    EXPECT_TRUE(labels.contains(QLatin1String(want)))
        << want << " in " << labels.join(", ").toStdString();
  }
  // The trace's highest pixel lies in the column of 1 kHz on the log scale: 2/3.38 of the way
  // from 10 Hz to 24 kHz.
  const QImage image = view->grab().toImage();
  const QColor trace = view->palette().color(QPalette::Highlight);
  int peakX = -1;
  // Rows are scanned from the top and the search ends at the first row with the trace's colour, so
  // peakX is the leftmost pixel of the peak's tip.
  for (int y = 0; y < image.height() && peakX < 0; ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixelColor(x, y) == trace) {
        peakX = x;
        break;
      }
    }
  }
  const double margin = TSpectrumView::PlotMargins(view->fontMetrics()).left();
  const double plotWidth =
      view->width() - margin - TSpectrumView::PlotMargins(view->fontMetrics()).right();
  // The position goes with the logarithm of the frequency from 10 Hz to half the rate: ln(100) /
  // ln(2400) is about 0.592, so in a plot 1000 pixels wide the tone is 592 pixels from the left
  // margin.
  const double want = margin + std::log(1000.0 / 10.0) / std::log(24000.0 / 10.0) * plotWidth;
  EXPECT_NEAR(peakX, want, 3.0);
  // The click is 30 Hz off the tone, and the marker must still settle on 1000 Hz.
  ASSERT_TRUE(view->PlaceMarker(1030));
  EXPECT_NEAR(view->Marker()->freqHz, 1000, 0.01);
  f.Bench->logFrequency->setChecked(false);
  EXPECT_FALSE(view->LogFrequency());
}

// Peak hold keeps the bins a tone has left; with the hold off again they fall back.
TEST_F(BenchWithWindowTest, PeakHoldKeepsWhereATonePlayed) {
  TForm1& f = *form_;
  OpenBench();
  PreciseSettings s = f.Bench->Settings();
  s.format = SampleFormat::kS24;
  s.tone1 = {true, 700, -7};
  s.tone2 = {true, 1900, -7};
  f.Bench->SetSettings(s);
  Play(8);
  // The highest of the seven bins around a frequency, so that a tone lying between two bins is
  // found. The bins run from -24000 to 24000 Hz, with 0 Hz in the middle.
  const auto level = [&](double hz) {
    const auto& bins = f.Bench->Spectrum()->Bins();
    const std::size_t at = static_cast<std::size_t>(
        std::lround((hz + 24000.0) / 48000.0 * static_cast<double>(bins.size())));
    return *std::max_element(bins.begin() + static_cast<long>(at) - 3,
                             bins.begin() + static_cast<long>(at) + 4);
  };
  // Plays and draws n spectra. An ASSERT inside a lambda leaves only the lambda, so after a
  // failure here the test itself goes on.
  const auto spectra = [&](int n) {
    for (int i = 0; i < n; ++i) {
      Play(2);
      ASSERT_TRUE(f.BenchMonitor->UpdateSpectrum());
    }
  };
  spectra(2);
  f.Bench->hold->setCurrentIndex(f.Bench->hold->findText(QStringLiteral("peak")));
  // Emitted by hand because setCurrentIndex does not send activated, which Qt keeps for choices
  // made by the user.
  emit f.Bench->hold->activated(f.Bench->hold->currentIndex());
  spectra(2);
  s.tone2.freqHz = 5000;
  f.Bench->SetSettings(s);
  spectra(8);
  // The tone at 1900 Hz has moved to 5000 Hz and eight spectra have been drawn since, so only the
  // hold can still keep it near -7 dBFS, while the new tone must have risen beside it.
  EXPECT_GT(level(1900), -20.0);
  EXPECT_GT(level(5000), -20.0);
  f.Bench->hold->setCurrentIndex(f.Bench->hold->findText(QStringLiteral("off")));
  emit f.Bench->hold->activated(f.Bench->hold->currentIndex());
  // One spectrum more than the average takes in, so every spectrum left in the average was drawn
  // after the hold was put off and after the tone had moved.
  spectra(f.Bench->Averaging() + 1);
  EXPECT_LT(level(1900), -100.0);
  EXPECT_GT(level(5000), -20.0);
}

// The frequency axis has labels at every rate and size, as many as fit without touching, and
// its unit on the last.
TEST_F(BenchWithWindowTest, FrequencyAxisIsLabelledAtEveryRate) {
  TForm1& f = *form_;
  OpenBench();
  TSpectrumView* view = f.Bench->Spectrum();
  for (const int rate : {44100, 48000, 96000, 192000, 384000}) {
    for (const int width : {view->minimumSizeHint().width(), 700, 1600}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(width) + " px");
      view->resize(width, view->height());
      // The spectrum is given to the view directly, as the axis needs no stream; the flat bins
      // only carry the rate to it.
      view->SetSpectrum(std::vector<double>(64, 1e-12), rate);
      const QStringList labels = view->FrequencyLabels();
      // Seven labels are asked for from 700 pixels up, and three at the view's smallest width,
      // where fewer fit.
      ASSERT_GE(labels.size(), width >= 700 ? 7 : 3);
      EXPECT_TRUE(labels.back().endsWith(QStringLiteral(" kHz"))) << labels.back().toStdString();
      // Each label centred a step from the next: together they fit across.
      const QFontMetrics fm = view->fontMetrics();
      double total = 0;
      for (const QString& l : labels) total += fm.horizontalAdvance(l);
      EXPECT_LE(total, width);
    }
  }
}

// The precise two-tone's images lie far below what s24 resolves in the readouts' block: they
// show as that bound, the one the analyzer gives for the same frames.
TEST_F(BenchWithWindowTest, ReadingsBelowTheFloorShowTheBound) {
  TForm1& f = *form_;
  OpenBench();
  PreciseSettings s = f.Bench->Settings();
  s.format = SampleFormat::kS24;
  s.tone1 = {true, 700, -7};
  s.tone2 = {true, 1900, -7};
  f.Bench->SetSettings(s);
  Play(8);
  ASSERT_TRUE(f.BenchMonitor->UpdateReadouts());
  const auto& frames = f.BenchMonitor->LastReadoutFrames();
  iqtone::measure::Analyzer analyzer({.rate = 48000});
  const auto report =
      analyzer.Analyze(frames.data(), f.BenchMonitor->ReadoutFrames(), SampleFormat::kS24, false);
  ASSERT_EQ(report.tones.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& t = report.tones[static_cast<std::size_t>(i)];
    ASSERT_TRUE(t.imageDbc.has_value());
    EXPECT_TRUE(t.imageBelowFloor) << *t.imageDbc;
    // The bound is rounded up so that it stays true: a floor of -143.6 dBc is shown as below -143,
    // not as below -144, which the measurement could not support.
    QString bound = QString::number(std::ceil(t.imageFloorDbc), 'f', 0);
    bound.replace(QLatin1Char('-'), QChar(0x2212));
    EXPECT_EQ(f.Bench->Readouts()->Text(QStringLiteral("tone%1.image").arg(i + 1)),
              QStringLiteral("< ") + bound + QStringLiteral(" dBc"));
  }
}

// Two tones of -1 dBFS have a peak of 0.891 each and reach about 1.78 of full scale together, so
// their crests are cut off and the light must come on. It must then go out when the readouts are
// clicked.
TEST_F(BenchWithWindowTest, ClipIndicatorLightsWhenSamplesSaturated) {
  TForm1& f = *form_;
  OpenBench();
  PreciseSettings s = f.Bench->Settings();
  s.tone1 = {true, 700, -1};
  s.tone2 = {true, 1900, -1};
  f.Bench->SetSettings(s);
  Play(6);
  ASSERT_TRUE(f.BenchMonitor->UpdateReadouts());
  EXPECT_TRUE(f.Bench->Readouts()->ClipLit());
  EXPECT_TRUE(f.Bench->Readouts()->Text("clip").startsWith("CLIP"));
  // Seen and put out with a click; quiet levels keep it out.
  QTest::mouseClick(f.Bench->Readouts(), Qt::LeftButton);
  EXPECT_FALSE(f.Bench->Readouts()->ClipLit());
}

// Puts tones of different levels on the two sides of zero. Each must be read at its own sign and
// its mirror place must stay empty, so a spectrum turned around or folded onto one side fails.
TEST_F(BenchWithWindowTest, SpectrumShowsBothSidesOfZero) {
  TForm1& f = *form_;
  OpenBench();
  PreciseSettings s = f.Bench->Settings();
  s.tone1 = {true, 6000, -6};
  s.tone2 = {true, -12000, -20};
  f.Bench->SetSettings(s);
  Play(6);
  ASSERT_TRUE(f.BenchMonitor->UpdateSpectrum());
  QCoreApplication::sendPostedEvents();
  const auto& bins = f.Bench->Spectrum()->Bins();
  ASSERT_EQ(bins.size(), TBenchMonitor::kSpectrumPoints);
  auto at = [&](double hz) {
    // Frequency -24000 is at bin 0 and 0 Hz at half the count, so -12000 Hz lies at a quarter of
    // the bins and 6000 Hz at five eighths.
    const auto i = static_cast<std::size_t>(std::lround((hz + 24000.0) / 48000.0 * bins.size()));
    float m = -1000;
    for (std::size_t k = i - 3; k <= i + 3; ++k) m = std::max(m, bins[k]);
    return m;
  };
  EXPECT_NEAR(at(6000), -6, 0.1);
  EXPECT_NEAR(at(-12000), -20, 0.1);
  EXPECT_LT(at(-6000), -100);  // no image of the precise tone
  EXPECT_LT(at(12000), -100);
}

// --- the screenshot program -------------------------------------------------------------------

TEST(BenchScreenshot, DrawsTheBenchWithItsSpectrum) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString out = dir.filePath("bench.png");
  QProcess shot;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The offscreen platform draws without a display, so the program also runs on a machine that has
  // none.
  env.insert("QT_QPA_PLATFORM", "offscreen");
  shot.setProcessEnvironment(env);
  shot.start(IQTONE_SCREENSHOT, {"--bench", out});
  ASSERT_TRUE(shot.waitForFinished(60000));
  ASSERT_EQ(shot.exitCode(), 0) << shot.readAllStandardError().toStdString();
  QImage image(out);
  ASSERT_FALSE(image.isNull());
  EXPECT_GE(image.width(), 600);
  EXPECT_GE(image.height(), 400);
  // Not a blank window: the spectrum's trace is drawn in the highlight colour.
  const QColor trace = TBenchWindow().palette().color(QPalette::Highlight);
  // Antialiased: a pixel near that colour counts.
  int traced = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // The sums are compared with 60 before the result is added, so each pixel adds 1 or 0: it
      // counts if its red, green and blue differ from the trace's by less than 60 in all.
      traced += std::abs(c.red() - trace.red()) + std::abs(c.green() - trace.green()) +
                    std::abs(c.blue() - trace.blue()) <
                60;
    }
  }
  EXPECT_GT(traced, 200);
}

// A picture that cannot be written is said in one line with the reason, fails the run, and
// leaves no file behind.
TEST(BenchScreenshot, AWriteThatFailsIsSaidAndFailsTheRun) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The folder in this path does not exist, so the write must fail whatever the rights of the user
  // running the test.
  const QString out = dir.filePath("no-such-folder/window.png");
  QProcess shot;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  shot.setProcessEnvironment(env);
  shot.start(IQTONE_SCREENSHOT, {out});
  ASSERT_TRUE(shot.waitForFinished(60000));
  const QString err = QString::fromUtf8(shot.readAllStandardError());
  EXPECT_EQ(shot.exitCode(), 1) << err.toStdString();
  const QString said = "iqtone-screenshot: cannot write " + out + ": no such file or directory";
  // Only lines that name the program are counted, so messages which Qt or the system may write to
  // the same stream do not disturb the check.
  const auto lines = err.split('\n', Qt::SkipEmptyParts).filter("iqtone-screenshot");
  ASSERT_EQ(lines.size(), 1) << err.toStdString();
  EXPECT_TRUE(lines[0].startsWith(said)) << err.toStdString();
  EXPECT_TRUE(shot.readAllStandardOutput().isEmpty());
  // Hidden entries are listed too, so a temporary file left from the failed write would be found
  // as well.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList());
}

}  // namespace
