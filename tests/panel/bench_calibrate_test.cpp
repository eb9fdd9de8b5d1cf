// Calibrate… in the test bench on the private sound servers: through the card-like loop of the
// calibration tests (loop_relay between two null sinks) it applies a profile after which the
// image the bench's input reads back is nulled; Cancel leaves everything as it was; a loop or a
// device that cannot be used says the program's one line and changes nothing; and it is offered
// only with an input chosen and the output playing.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <cmath>
#include <optional>
#include <string>

#include "../audio/sound_test_support.h"
#include "../calibrate/loop_sinks.h"
#include "audio/inputsession.h"
#include "audio/playbacksupervisor.h"
#include "measure/analyzer.h"
#include "panel/Form1.h"
#include "panel/benchcalibration.h"
#include "panel/benchmonitor.h"
#include "panel/benchwindow.h"
#include "panel/imagecurveview.h"
#include "panel/profilecontrol.h"

namespace {

using looptest::LoopSinks;
using looptest::Relay;
using looptest::ScratchDir;

// The generator window on sink with the bench open recording input, everything else as a user
// starts it.
struct Bench {
  Bench(const std::string& sink, const std::string& input)
      : form(nullptr, 1.0, QString::fromStdString(sink)) {
    form.SetInputDevice(QString::fromStdString(input));
    form.OpenBench();
  }
  TBenchWindow& window() { return *form.Bench; }
  TProfileControl& profile() { return *form.Bench->profile; }
  TBenchCalibration& calibration() {
    return *form.Bench->findChild<TBenchCalibration*>(QString(), Qt::FindChildrenRecursively);
  }
  QMessageBox* failure() { return form.Bench->findChild<QMessageBox*>("CalibrationFailed"); }
  TForm1 form;
};

// The image of the bench's one tone at hz as its readouts read it from the input, once two
// readings in a row agree with want() (the loop's latency and the server's queue lie between a
// change and what comes back).
bool ImageComesBack(Bench& b, double hz, const std::function<bool(double)>& want, double& seen) {
  iqtone::dsp::PreciseSettings s = b.window().Settings();
  s.tone1 = {true, hz, -6.0};
  s.tone2.on = false;
  b.window().SetSettings(s);
  int agreeing = 0;
  std::optional<double> last;
  const auto connection = QObject::connect(
      b.form.BenchMonitor, &TBenchMonitor::reportReady,
      [&](const iqtone::measure::Report& r, std::uint64_t) {
        if (r.tones.empty() || std::abs(r.tones[0].freqHz - hz) > 1 || !r.tones[0].imageDbc) return;
        last = *r.tones[0].imageDbc;
        agreeing = want(*last) ? agreeing + 1 : 0;
      });
  const bool met = RunUntil([&] { return agreeing >= 2; }, 8000);
  QObject::disconnect(connection);
  seen = last.value_or(0.0);
  return met;
}

TEST(BenchCalibrate, AppliesAProfileThatNullsTheImageComingBack) {
  ScratchDir dir;
  LoopSinks sinks(48000);
  ASSERT_TRUE(sinks.Made());
  Relay relay(dir, sinks, 48000);
  ASSERT_TRUE(relay.Ready());
  Bench b(sinks.out, sinks.in + ".monitor");
  ASSERT_TRUE(b.form.Bench);
  // 16 bits cannot carry a correction to -90 dBc: the calibration would say its level is too low.
  iqtone::dsp::PreciseSettings s = b.window().Settings();
  s.format = iqtone::dsp::SampleFormat::kS24;
  b.window().SetSettings(s);
  ASSERT_TRUE(RunUntil([&] { return b.profile().calibrate->isEnabled(); }));

  QStringList stages;
  bool outputStopped = true;
  b.profile().calibrate->click();
  ASSERT_TRUE(b.calibration().Running());
  // The dialog goes once the run has ended.
  QPointer<QProgressDialog> dialog = b.calibration().Dialog();
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->isVisible());
  // The window's thread goes on meanwhile: the dialog follows the run's stages.
  ASSERT_TRUE(RunUntil(
      [&] {
        if (!b.calibration().Running()) return true;
        if (dialog && (stages.isEmpty() || stages.back() != dialog->labelText()))
          stages << dialog->labelText();
        outputStopped = outputStopped && !b.form.Supervisor->wanted();
        return false;
      },
      30000));
  EXPECT_GE(stages.size(), 3) << stages.join(" | ").toStdString();
  EXPECT_TRUE(outputStopped) << "the bench's stream kept the output";
  EXPECT_TRUE(b.form.Supervisor->wanted()) << "the output was not taken back";
  ASSERT_EQ(b.failure(), nullptr) << b.failure()->text().toStdString();
  ASSERT_NE(b.profile().Correction(), nullptr);
  EXPECT_TRUE(b.profile().name->text().startsWith("Calibrated "));
  EXPECT_TRUE(b.profile().name->toolTip().contains(
      QString::fromStdString(sinks.out + " to " + sinks.in + ".monitor")));

  // The view holds the run's check: every check tone before and after.
  TImageCurveView* view = b.profile().ShowCurves();
  ASSERT_EQ(view->Curves().size(), 2u);
  const std::vector<double>& checked = view->Curves()[1].freqHz;
  ASSERT_GE(checked.size(), 40u);
  // A check frequency where the loop's skew and filters make the image worst.
  const double hz = *std::min_element(checked.begin(), checked.end(), [](double a, double c) {
    return std::abs(a - 15000) < std::abs(c - 15000);
  });

  double after = 0, before = 0;
  EXPECT_TRUE(ImageComesBack(
      b, hz, [](double dbc) { return dbc <= -80; }, after))
      << "with the profile: " << after << " dBc at " << hz << " Hz";
  b.profile().clear->click();
  EXPECT_TRUE(ImageComesBack(
      b, hz, [](double dbc) { return dbc > -35; }, before))
      << "without: " << before << " dBc at " << hz << " Hz";
  std::printf("image at %.1f Hz read back by the bench: %.1f dBc without, %.1f dBc with\n", hz,
              before, after);
}

// Cancel in the middle of the stimulus: the profile in use stays, nothing is said, and the
// bench's stream plays again.
TEST(BenchCalibrate, CancelLeavesTheProfileAsItWas) {
  const std::string sink = std::getenv("IQTONE_TEST_SINK");
  Bench b(sink, sink + ".monitor");
  ASSERT_TRUE(b.form.Bench);
  iqtone::measure::CalibrationProfile earlier;
  earlier.output = sink;
  earlier.input = sink + ".monitor";
  for (double f : {-5000.0, -1000.0, 1000.0, 5000.0})
    earlier.points.push_back({f, 0, 0, {1.0, 0.01}, -40, 100});
  ASSERT_EQ(b.profile().Use(earlier, "Earlier", {}), QString());
  const auto correction = b.profile().Correction();
  ASSERT_TRUE(RunUntil([&] { return b.profile().calibrate->isEnabled(); }));

  b.profile().calibrate->click();
  QPointer<QProgressDialog> dialog = b.calibration().Dialog();
  ASSERT_TRUE(dialog);
  const QString stimulus =
      QString::fromUtf8(iqtone::calibrate::StageText(iqtone::calibrate::LiveStage::kStimulus));
  ASSERT_TRUE(RunUntil([&] { return dialog && dialog->labelText().startsWith(stimulus); }));
  RunFor(300);
  ASSERT_TRUE(dialog) << "the run ended by itself";
  auto* cancel = dialog->findChild<QPushButton*>();
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  EXPECT_TRUE(RunUntil([&] { return !b.calibration().Running(); }, 3000));
  RunFor(200);
  EXPECT_EQ(b.profile().Correction(), correction);
  EXPECT_EQ(b.profile().name->text(), QStringLiteral("Earlier"));
  EXPECT_EQ(b.failure(), nullptr);
  EXPECT_TRUE(b.form.Supervisor->wanted());
  EXPECT_TRUE(b.profile().calibrate->isEnabled());
}

// A device that is not there, and a loop that brings nothing back: the program's one line in a
// message box, and the profile as it was.
TEST(BenchCalibrate, AnUnusableLoopSaysTheProgramsLineAndChangesNothing) {
  LoopSinks sinks(48000);
  ASSERT_TRUE(sinks.Made());
  struct Case {
    const char* what;
    std::string input;
    const char* says;
  };
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    Bench b(sinks.out, c.input);
    ASSERT_TRUE(b.form.Bench);
    ASSERT_TRUE(RunUntil([&] { return b.profile().calibrate->isEnabled(); }));
    b.profile().calibrate->click();
    ASSERT_TRUE(RunUntil([&] { return !b.calibration().Running(); }, 20000));
    ASSERT_NE(b.failure(), nullptr);
    EXPECT_TRUE(b.failure()->text().contains(QString::fromUtf8(c.says)))
        << b.failure()->text().toStdString();
    EXPECT_FALSE(b.failure()->text().contains(QLatin1Char('\n')));
    EXPECT_EQ(b.profile().Correction(), nullptr);
    EXPECT_EQ(b.profile().name->text(), QStringLiteral("No profile"));
    EXPECT_TRUE(b.form.Supervisor->wanted());
  };
  const Case cases[] = {
      {"no such input", "lc_nowhere.monitor",
       "there is no input device 'lc_nowhere.monitor' (iqtone --list-devices lists them)"},
      {"nothing relays the loop", sinks.in + ".monitor", "silent"},
  };
  for (const Case& c : cases) check(c);
  // A loop the measurement names: the bench says the program's line.
  ScratchDir dir;
  Relay mono(dir, sinks, 48000, 0, "mono");
  ASSERT_TRUE(mono.Ready());
  check({"a loop wired mono", sinks.in + ".monitor", "the loop is wired mono"});
}

// Offered only while an input is chosen and the output plays; greyed, it says why.
TEST(BenchCalibrate, OfferedWithAnInputAndTheOutputOn) {
  const std::string sink = std::getenv("IQTONE_TEST_SINK");
  Bench b(sink, "");
  ASSERT_TRUE(b.form.Bench);
  QPushButton* calibrate = b.profile().calibrate;
  EXPECT_FALSE(calibrate->isEnabled());
  EXPECT_TRUE(calibrate->toolTip().contains("Choose an Input"));
  ASSERT_TRUE(RunUntil(
      [&] { return b.window().input->findData(QString::fromStdString(sink + ".monitor")) > 0; }));
  const int monitor = b.window().input->findData(QString::fromStdString(sink + ".monitor"));
  b.window().input->setCurrentIndex(monitor);
  emit b.window().input->activated(monitor);
  EXPECT_TRUE(calibrate->isEnabled());
  b.window().stop->click();
  EXPECT_FALSE(calibrate->isEnabled());
  EXPECT_TRUE(calibrate->toolTip().contains("The output is off"));
  b.window().start->click();
  EXPECT_TRUE(calibrate->isEnabled());
  b.window().input->setCurrentIndex(0);
  emit b.window().input->activated(0);
  EXPECT_FALSE(calibrate->isEnabled());
}

}  // namespace
