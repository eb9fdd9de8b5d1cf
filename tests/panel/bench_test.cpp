// The test bench against the scripted wave-out device: its controls' ranges and steps, its
// presets against iqtone-render --precise from a fresh start, its readouts against
// iqtone-analyze on the very frames they were measured on, the hand-over of the one generator
// between the classic window and the bench, and the screenshot program drawing it.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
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
#include "scriptedwaveout.h"

namespace {

using iqtone::dsp::PreciseSettings;
using iqtone::dsp::SampleFormat;

// --- controls ----------------------------------------------------------------------------------

TEST(BenchControls, RangesResolutionAndSteps) {
  TBenchWindow bench;
  struct Case {
    const char* name;
    QDoubleSpinBox* box;
    double min, max;
    int decimals;  // the resolution: 10^-decimals of the unit
    double step;
  };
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
    bench.rate->setCurrentIndex(bench.rate->findData(r));
    EXPECT_EQ(bench.tone1Freq->maximum(), r / 2.0);
    EXPECT_EQ(bench.tone2Freq->minimum(), -r / 2.0);
    EXPECT_EQ(bench.Settings().rate, r);
  }

  // Arrow keys and the wheel step by the chosen step; typed values keep 0.001 Hz.
  bench.rate->setCurrentIndex(bench.rate->findData(192000));
  bench.show();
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
    QWheelEvent wheel(at, bench.tone2Freq->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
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
                                    bench.device,
                                    bench.rate,
                                    bench.format,
                                    bench.dither,
                                    bench.start,
                                    bench.stop,
                                    bench.input,
                                    bench.display,
                                    bench.averaging};
  QWidget* w = controls.front();
  w->setFocus();
  for (qsizetype i = 0; i < controls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(controls[i]->toolTip().isEmpty());
    EXPECT_EQ(w, controls[i]);
    w = w->nextInFocusChain();
    // Skip the spin boxes' inner line edits.
    while (w != nullptr && w->focusPolicy() == Qt::NoFocus) w = w->nextInFocusChain();
    while (w != nullptr && w->parentWidget() != nullptr &&
           qobject_cast<QDoubleSpinBox*>(w->parentWidget()) != nullptr) {
      w = w->nextInFocusChain();
    }
  }
}

// --- input ---------------------------------------------------------------------------------------

TEST(BenchInput, ShowsTheInputChosenAndWhatItLost) {
  TBenchWindow bench;
  DeviceList list;
  list.entries = {{QString(), "None", true},
                  {"card.in", "Line In", true},
                  {"s.monitor", "Mon [monitor]", true}};
  list.current = 0;
  bench.SetInputDevices(list);
  EXPECT_FALSE(bench.display->isEnabled());
  QStringList chosen;
  QObject::connect(&bench, &TBenchWindow::inputDeviceChosen,
                   [&](const QString& name) { chosen << name; });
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
    emit bench.input->activated(c.index);
    EXPECT_EQ(chosen.back(), QString::fromUtf8(c.name));
    EXPECT_EQ(bench.Showing(), c.shown);
    EXPECT_EQ(bench.display->isEnabled(), c.index != 0);
  }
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
  return std::polar(1.0 + 0.03 * std::tanh(f / 4000.0), 2 * M_PI * f * 2e-6 - 0.01);
}

iqtone::measure::CalibrationProfile KnownProfile() {
  iqtone::measure::CalibrationProfile p;
  p.rate = 48000;
  p.output = "card";
  p.input = "card.monitor";
  p.created = "2026-12-15T20:00:00Z";
  std::vector<double> mags;
  for (double f = 100; f < 22000; f *= 1.2) mags.push_back(f);
  for (auto it = mags.rbegin(); it != mags.rend(); ++it) {
    p.points.push_back({-*it, 0.0, 0.0, KnownCorrection(-*it), -40.0, 100.0});
  }
  for (double f : mags) p.points.push_back({f, 0.0, 0.0, KnownCorrection(f), -40.0, 100.0});
  return p;
}

bool WriteText(const QString& path, const std::string& text) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) &&
         f.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}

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

  EXPECT_EQ(bench.profile->Load(good), QString());
  ASSERT_EQ(emitted.size(), 1u);
  ASSERT_NE(emitted.back().correction, nullptr);
  EXPECT_EQ(emitted.back().correction, bench.Settings().correction);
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
  const auto back = iqtone::measure::ReadProfile(copy.toStdString(), 48000);
  ASSERT_TRUE(back.profile) << back.error;
  EXPECT_EQ(back.profile->points.size(), KnownProfile().points.size());
  EXPECT_EQ(back.profile->input, "card.monitor");

  bench.profile->clear->click();
  EXPECT_EQ(emitted.back().correction, nullptr);
  EXPECT_EQ(bench.profile->name->text(), QStringLiteral("No profile"));
  EXPECT_FALSE(bench.profile->Save(copy).isEmpty()) << "nothing to save";

  // A profile is measured at one rate: a change of rate lets it go.
  EXPECT_EQ(bench.profile->Load(good), QString());
  bench.rate->setCurrentIndex(bench.rate->findData(96000));
  EXPECT_EQ(emitted.back().correction, nullptr);
  EXPECT_EQ(bench.profile->name->text(), QStringLiteral("No profile"));
}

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
  const Case cases[] = {
      {"not there", "", false, ""},
      {"empty", "", true, "not a JSON object"},
      {"truncated", json.substr(0, json.size() / 3), true, "not a JSON object"},
      {"binary", std::string("\x00\xff\x7f{", 4), true, ""},
      {"another rate", iqtone::measure::ProfileToJson(other), true, "is for 96000 Hz"},
  };
  TBenchWindow bench;
  ASSERT_EQ(bench.profile->Load(good), QString());
  const auto before = bench.Settings().correction;
  int changes = 0;
  QObject::connect(&bench, &TBenchWindow::settingsChanged, [&] { ++changes; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
    EXPECT_EQ(changes, 0);
  }
}

// A calibration's result, as the bench hands it over: KnownProfile with a known check.
iqtone::calibrate::LiveCheck KnownCheck() {
  iqtone::calibrate::LiveCheck c;
  c.freqHz = {-21000, -9150, -250, 250, 4730, 21000};
  c.beforeDbc = {-6.5, -24.25, -31.0, -29.5, -12.75, -5.0};
  c.afterDbc = {-92.0, -97.5, -101.25, -99.0, -94.5, -88.75};
  return c;
}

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
  EXPECT_EQ(emitted.size(), 1u);
}

// The view's points are what the check measured, or the image a loaded profile removes at its
// points; it follows the profile in use while it is open.
TEST(BenchProfile, TheImageRejectionViewShowsTheCheckOrWhatAProfileRemoves) {
  QTemporaryDir dir;
  iqtone::measure::CalibrationProfile loaded = KnownProfile();
  for (std::size_t i = 0; i < loaded.points.size(); ++i) {
    loaded.points[i].imageDbc = -45.0 + 0.5 * static_cast<double>(i);
  }
  const QString file = dir.filePath("card.json");
  ASSERT_TRUE(WriteText(file, iqtone::measure::ProfileToJson(loaded)));
  TBenchWindow bench;
  EXPECT_FALSE(bench.profile->curve->isEnabled()) << "nothing to show";

  const iqtone::calibrate::LiveCheck check = KnownCheck();
  ASSERT_EQ(bench.profile->Use(KnownProfile(), "Calibrated 01:02:03", check), QString());
  ASSERT_TRUE(bench.profile->curve->isEnabled());
  bench.profile->curve->click();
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
    EXPECT_NEAR(view->Curves()[0].freqHz[i], loaded.points[i].freqHz, 1e-3);
    EXPECT_NEAR(view->Curves()[0].dbc[i], loaded.points[i].imageDbc, 1e-3);
  }

  bench.profile->clear->click();
  EXPECT_TRUE(view->Curves().empty());
  EXPECT_FALSE(bench.profile->curve->isEnabled());
}

// --- presets -----------------------------------------------------------------------------------

TEST(BenchPresets, GiveTheRenderersPreciseStreamFromAFreshStart) {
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
    iqtone::dsp::StreamSource source;
    source.UsePrecise(reported);
    std::vector<std::uint8_t> got(9600 * 6);
    std::int32_t size = static_cast<std::int32_t>(got.size());
    source.Fill(got.data(), size);
    QStringList args = {"--precise", "--rate", "96000", "--format", "s24",
                        "--frames",  "9600",   "-o",    "-"};
    const iqtone::dsp::PreciseTone* tones[] = {&c.tone1, &c.tone2};
    for (int t = 0; t < 2; ++t) {
      const QString n = QString::number(t + 1);
      if (tones[t]->on) {
        args << "--f" + n << QString::number(tones[t]->freqHz) << "--level" + n
             << QString::number(tones[t]->levelDbfs);
      } else {
        args << "--a" + n << "0";
      }
    }
    QProcess render;
    render.start(IQTONE_RENDER, args);
    ASSERT_TRUE(render.waitForFinished(60000));
    ASSERT_EQ(render.exitCode(), 0) << render.readAllStandardError().toStdString();
    const QByteArray rendered = render.readAllStandardOutput();
    const std::vector<std::uint8_t> expected(rendered.begin(), rendered.end());
    EXPECT_EQ(got, expected);
  }
}

// --- the window and the bench together ---------------------------------------------------------

TEST_F(BenchWithWindowTest, BenchTakesTheGeneratorAndHandsItBackContinuously) {
  TForm1& f = *form_;
  Play(4);  // past the silent start-up buffers: the classic 1 kHz tone plays
  const std::size_t from = state_->written.size() - 2;
  const QList<QWidget*> classic = {f.Button1,   f.Button2, f.TrackBar1, f.TrackBar2, f.TrackBar3,
                                   f.TrackBar4, f.deltrb,  f.FDSP,      f.fdsp2,     f.deledt};

  f.OpenBench();
  ASSERT_TRUE(f.Bench);
  for (QWidget* w : classic) {
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_EQ(w->toolTip(), TForm1::BenchInChargeText());
  }
  EXPECT_EQ(f.StatusLine->text(), TForm1::BenchInChargeText());
  EXPECT_FALSE(f.PreciseAction->isEnabled());
  EXPECT_TRUE(f.Generator->BenchInCharge());
  Play(2);
  f.Bench->ApplyPreset(TBenchWindow::Preset::kTwoTone);
  Play(2);
  f.Bench->gain->setValue(0.5);
  f.Bench->phase->setValue(2.0);
  f.Bench->delay->setValue(-3.25);
  Play(2);
  f.Bench->close();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(f.Bench);
  for (QWidget* w : classic) EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_TRUE(f.StatusLine->text().isEmpty());
  EXPECT_FALSE(f.Generator->Source().Precise());
  Play(3);

  // One open for it all: the classic layout carried the bench's stream.
  EXPECT_EQ(state_->opens, 1);
  const auto s = continuity::Decode(WrittenFrom(from));
  const double classicPeak = 16000;
  const double twoTone = 2 * continuity::DbfsPeak(-7) * std::pow(10.0, 0.5 / 20);
  const double bound =
      std::max({continuity::Slope({{classicPeak, 1000}}, 48000),
                continuity::Slope({{continuity::DbfsPeak(-6), 1000}}, 48000),
                continuity::Slope({{twoTone / 2, 700}, {twoTone / 2, 1900}}, 48000)}) +
      continuity::FadeStep(classicPeak, twoTone, 0.002, 48000) + 2;
  const auto [step, at] = continuity::LargestStep(s);
  EXPECT_LE(step, bound) << "at frame " << at;
  EXPECT_LE(continuity::LongestSilence(s), 1u);
}

// Without a sound server there is no input to record what comes back: Calibrate… is greyed and
// says why, playing or not.
TEST_F(BenchWithWindowTest, CalibrateIsGreyedWithoutAnInput) {
  TForm1& f = *form_;
  ASSERT_EQ(f.Input, nullptr);
  f.OpenBench();
  ASSERT_TRUE(f.Bench);
  QPushButton* calibrate = f.Bench->profile->calibrate;
  for (QPushButton* press : {f.Bench->stop, f.Bench->start}) {
    press->click();
    EXPECT_FALSE(calibrate->isEnabled());
    EXPECT_TRUE(calibrate->toolTip().contains(QStringLiteral("Choose an Input")))
        << calibrate->toolTip().toStdString();
  }
  f.Bench->close();
}

TEST_F(BenchWithWindowTest, NewRateOrFormatOpensTheDeviceOnceAtOnce) {
  TForm1& f = *form_;
  Play(2);
  f.OpenBench();
  ASSERT_EQ(state_->opens, 1);
  struct Case {
    std::int32_t rate;
    int format;  // index: s16, s24, s32, f32
    std::uint16_t tag, bits, blockAlign;
  };
  const std::vector<Case> cases = {{192000, 1, WAVE_FORMAT_PCM, 24, 6},
                                   {96000, 2, WAVE_FORMAT_PCM, 32, 8},
                                   {384000, 3, WAVE_FORMAT_IEEE_FLOAT, 32, 8},
                                   {44100, 0, WAVE_FORMAT_PCM, 16, 4}};
  int opens = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    // Rate and format in one settings change, as a preset or SetSettings makes it.
    PreciseSettings s = f.Bench->Settings();
    s.rate = c.rate;
    s.format = static_cast<SampleFormat>(c.format);
    f.Bench->SetSettings(s);
    ++opens;
    EXPECT_EQ(state_->opens, opens);
    EXPECT_TRUE(state_->open);
    EXPECT_EQ(state_->format.nSamplesPerSec, static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(state_->format.wFormatTag, c.tag);
    EXPECT_EQ(state_->format.wBitsPerSample, c.bits);
    EXPECT_EQ(state_->format.nBlockAlign, c.blockAlign);
    // Buffers of the classic length in time, whole frames of the new layout.
    EXPECT_EQ(state_->written.back().size(), TGeneratorControl::BufferBytes(c.rate, s.format));
    Play(2);
  }
  f.Bench->close();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(state_->opens, opens + 1);
  EXPECT_EQ(state_->format.nSamplesPerSec, 48000u);
  EXPECT_EQ(state_->format.wBitsPerSample, 16);
  EXPECT_EQ(state_->written.back().size(), 22000);
}

TEST_F(BenchWithWindowTest, PreciseSynthesisPlaysTheWindowsSettings) {
  TForm1& f = *form_;
  Play(4);
  f.PreciseAction->setChecked(true);
  EXPECT_TRUE(f.Generator->Source().Precise());
  const PreciseSettings s = f.Generator->Source().PreciseSettingsInUse();
  EXPECT_EQ(s.tone1.freqHz, 1000);
  EXPECT_DOUBLE_EQ(s.tone1.levelDbfs, iqtone::dsp::PercentToDbfs(100));
  QTest::keyClick(f.deltrb, Qt::Key_Right);  // 0.1 us
  QTest::keyClick(f.TrackBar3, Qt::Key_Left);
  const PreciseSettings moved = f.Generator->Source().PreciseSettingsInUse();
  EXPECT_DOUBLE_EQ(moved.delayUs, 0.1);
  EXPECT_EQ(moved.tone2.freqHz, -1);
  f.PreciseAction->setChecked(false);
  EXPECT_FALSE(f.Generator->Source().Precise());
  EXPECT_EQ(state_->opens, 1);
}

// The readouts shown are iqtone-analyze's on the frames they were measured on.
TEST_F(BenchWithWindowTest, ReadoutsAreTheAnalyzersOnTheSameFrames) {
  TForm1& f = *form_;
  f.OpenBench();
  PreciseSettings s = f.Bench->Settings();
  s.format = SampleFormat::kS24;
  s.tone1 = {true, 700, -7};
  s.tone2 = {true, 1900, -7};
  s.gainDb = 0.2;  // an image to read
  f.Bench->SetSettings(s);
  Play(8);
  ASSERT_TRUE(f.BenchMonitor->UpdateReadouts());
  const TBenchReadouts* r = f.Bench->Readouts();
  const auto& frames = f.BenchMonitor->LastReadoutFrames();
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
    if (m["dbc"].isDouble()) near(k + "dbc", m["dbc"].toDouble(), 1);
    if (m["dbPep"].isDouble()) near(k + "pep", m["dbPep"].toDouble(), 1);
  }
  near("peak", report["peakDbfs"].toDouble(), 2);
  near("headroom", report["headroomDb"].toDouble(), 2);
  EXPECT_FALSE(r->ClipLit());
}

// The precise two-tone's images lie far below what s24 resolves in the readouts' block: they
// show as that bound, the one the analyzer gives for the same frames.
TEST_F(BenchWithWindowTest, ReadingsBelowTheFloorShowTheBound) {
  TForm1& f = *form_;
  f.OpenBench();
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
    QString bound = QString::number(std::ceil(t.imageFloorDbc), 'f', 0);
    bound.replace(QLatin1Char('-'), QChar(0x2212));
    EXPECT_EQ(f.Bench->Readouts()->Text(QStringLiteral("tone%1.image").arg(i + 1)),
              QStringLiteral("< ") + bound + QStringLiteral(" dBc"));
  }
}

TEST_F(BenchWithWindowTest, ClipIndicatorLightsWhenSamplesSaturated) {
  TForm1& f = *form_;
  f.OpenBench();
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

TEST_F(BenchWithWindowTest, SpectrumShowsBothSidesOfZero) {
  TForm1& f = *form_;
  f.OpenBench();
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
      traced += std::abs(c.red() - trace.red()) + std::abs(c.green() - trace.green()) +
                    std::abs(c.blue() - trace.blue()) <
                60;
    }
  }
  EXPECT_GT(traced, 200);
}

}  // namespace
