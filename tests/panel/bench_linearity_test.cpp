// Linearity… in the test bench on the private sound servers, through an amplifier built here
// from its formulas (rapp_relay: Rapp's soft limiter with AM/PM, between two null sinks): the
// view's table, compression point and intercept are what the measurement makes of the very
// recording the run made, and lie where the model puts them; the bench's tones are the ones
// played; the saved files are the result, the JSON the very one iqtone-linearity writes from the
// same recording. A device that is not there says the program's line in
// the view, and Cancel hands nothing over; the bench's stream plays again after either.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <cmath>
#include <complex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../audio/sound_test_support.h"
#include "../calibrate/loop_sinks.h"
#include "audio/playbacksupervisor.h"
#include "loopcal/linearityreport.h"
#include "measure/linearity.h"
#include "panel/Form1.h"
#include "panel/benchlinearity.h"
#include "panel/benchwindow.h"
#include "panel/linearityview.h"
#include "rapp_model.h"

namespace {

using Complex = std::complex<double>;
using looptest::LoopSinks;
using looptest::ScratchDir;

constexpr int kRate = 48000;
// Not the program's defaults, so that a run with the bench's tones is told from one without.
constexpr double kLowerHz = 1000, kUpperHz = 2300;
// A short sweep: 16 steps of 0.2 s.
constexpr double kFrom = -30, kTo = 0, kStepDb = 2, kStepSeconds = 0.2;
// Compression near -10 dBFS PEP, AM/PM of a few degrees, the intercept near -3 dBFS per tone.
const rapptest::RappModel kAmplifier{1.0, 0.5, 1.0, 0.4, 0.7};

// rapp_relay from one sink's monitor to the other sink, until the end of the test.
class Amplifier {
 public:
  Amplifier(const ScratchDir& dir, const LoopSinks& sinks, const rapptest::RappModel& m)
      : log_(dir / "amplifier.out"),
        child_({IQTONE_RAPP_RELAY, sinks.out + ".monitor", sinks.in, std::to_string(kRate),
                std::to_string(m.gain), std::to_string(m.saturation), std::to_string(m.smoothness),
                std::to_string(m.alpha), std::to_string(m.beta)},
               log_) {}
  ~Amplifier() { child_.Stop(SIGTERM); }
  bool Ready() {
    return RunUntil([&] { return rendertest::ReadFile(log_).find("ready") != std::string::npos; },
                    5000);
  }

 private:
  std::string log_;
  ChildProcess child_;
};

// The model's two tones at one drive over 0.1 s (whole cycles of every tone and product): each
// tone's and the upper IMD3's complex gain against a tone in.
struct ModelStep {
  Complex lower, imd3Lower, imd3Upper, upper;
};
ModelStep Model(const rapptest::RappModel& m, double driveDbfsPep) {
  const std::size_t n = kRate / 10;
  const double a = std::pow(10.0, driveDbfsPep / 20.0) / 2;
  std::vector<Complex> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    y[i] = m(a *
             (std::polar(1.0, 2 * M_PI * kLowerHz * t) + std::polar(1.0, 2 * M_PI * kUpperHz * t)));
  }
  return {rapptest::Bin(y.data(), n, kLowerHz, kRate) / a,
          rapptest::Bin(y.data(), n, 2 * kLowerHz - kUpperHz, kRate) / a,
          rapptest::Bin(y.data(), n, 2 * kUpperHz - kLowerHz, kRate) / a,
          rapptest::Bin(y.data(), n, kUpperHz, kRate) / a};
}

double Db(Complex c) { return 20.0 * std::log10(std::abs(c)); }

// A recording (right + j left) as a float WAV file, left channel first.
bool WriteRecording(const std::string& path, const std::vector<std::complex<float>>& iq, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  std::vector<float> frames;
  for (const auto& z : iq) {
    frames.push_back(z.imag());
    frames.push_back(z.real());
  }
  const auto n = static_cast<sf_count_t>(iq.size());
  const bool written = sf_writef_float(f, frames.data(), n) == n;
  return sf_close(f) == 0 && written;
}

// Where the model's tone has lost 1 dB against its small-signal gain, by bisection.
double ModelCompression(const rapptest::RappModel& m) {
  const double small = Db(Model(m, -40).lower);
  double lo = -40, hi = 6;
  while (hi - lo > 0.005) {
    const double mid = (lo + hi) / 2;
    (Db(Model(m, mid).lower) <= small - 1.0 ? hi : lo) = mid;
  }
  return (lo + hi) / 2;
}

// The generator window on sink with the bench open recording input and playing two tones.
struct Bench {
  Bench(const std::string& sink, const std::string& input)
      : form(nullptr, 1.0, QString::fromStdString(sink)) {
    form.SetInputDevice(QString::fromStdString(input));
    form.OpenBench();
    if (form.Bench == nullptr) return;
    iqtone::dsp::PreciseSettings s = form.Bench->Settings();
    s.tone1 = {true, kLowerHz, -12.0};
    s.tone2 = {true, kUpperHz, -12.0};
    // 16 bits would put the lowest steps' products in the stream's own rounding.
    s.format = iqtone::dsp::SampleFormat::kS24;
    form.Bench->SetSettings(s);
  }
  TLinearityView* Open() {
    form.Bench->linearity->click();
    TLinearityView* v = form.Bench->findChild<TLinearityView*>();
    if (v == nullptr) return nullptr;
    v->from->setValue(kFrom);
    v->to->setValue(kTo);
    v->stepDb->setValue(kStepDb);
    v->stepSeconds->setValue(kStepSeconds);
    return v;
  }
  TBenchLinearity& run() { return *form.Bench->findChild<TBenchLinearity*>(); }
  TForm1 form;
};

TEST(BenchLinearity, MeasuresTheAmplifierAsTheRecordingAndTheModelSay) {
  ScratchDir dir;
  LoopSinks sinks(kRate);
  ASSERT_TRUE(sinks.Made());
  Amplifier amplifier(dir, sinks, kAmplifier);
  ASSERT_TRUE(amplifier.Ready());
  Bench b(sinks.out, sinks.in + ".monitor");
  ASSERT_TRUE(b.form.Bench);
  TLinearityView* view = b.Open();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->isVisible());
  EXPECT_TRUE(view->tones->text().contains("1000.0 and 2300.0 Hz"));
  ASSERT_TRUE(RunUntil([&] { return view->measure->isEnabled(); }));

  view->measure->click();
  ASSERT_TRUE(b.run().Running());
  QPointer<QProgressDialog> dialog = b.run().Dialog();
  ASSERT_TRUE(dialog);
  QStringList said;
  bool outputStopped = true;
  ASSERT_TRUE(RunUntil(
      [&] {
        if (!b.run().Running()) return true;
        if (dialog && (said.isEmpty() || said.back() != dialog->labelText()))
          said << dialog->labelText();
        outputStopped = outputStopped && !b.form.Supervisor->wanted();
        return false;
      },
      30000));
  EXPECT_TRUE(said.filter("Playing step ").size() >= 4) << said.join(" | ").toStdString();
  EXPECT_TRUE(outputStopped) << "the bench's stream kept the output";
  EXPECT_TRUE(b.form.Supervisor->wanted()) << "the output was not taken back";
  ASSERT_TRUE(view->HasResult()) << view->status->text().toStdString();
  const iqtone::linearity::LiveResult& run = *view->LastRun();
  EXPECT_EQ(run.plan.lowerHz, kLowerHz);
  EXPECT_EQ(run.plan.upperHz, kUpperHz);
  ASSERT_EQ(run.plan.drivesDbfsPep.size(), 16u);

  // The view shows what the measurement makes of the recording the run made.
  const iqtone::measure::LinearityResult again =
      iqtone::measure::MeasureLinearity(run.plan, run.recorded.data(), run.recorded.size());
  ASSERT_TRUE(again.ok) << again.error;
  ASSERT_TRUE(again.compression) << again.compressionNote;
  ASSERT_TRUE(again.intercept) << again.interceptNote;
  ASSERT_TRUE(run.result.compression && run.result.intercept);
  EXPECT_EQ(run.result.compression->inputDbfsPep, again.compression->inputDbfsPep);
  EXPECT_EQ(run.result.intercept->inputDbfsPerTone, again.intercept->inputDbfsPerTone);
  EXPECT_EQ(run.result.intercept->steps, again.intercept->steps);
  EXPECT_EQ(view->compression->text().toStdString(), iqtone::linearity::CompressionLine(again));
  EXPECT_EQ(view->intercept->text().toStdString(), iqtone::linearity::InterceptLine(again));
  EXPECT_TRUE(view->intercept->text().contains("fitted over ")) << "the steps used are named";
  ASSERT_EQ(view->table->rowCount(), 16);
  for (int row = 0; row < view->table->rowCount(); ++row) {
    const auto& step = again.steps[static_cast<std::size_t>(row)];
    EXPECT_NEAR(view->table->item(row, 0)->text().toDouble(), step.driveDbfsPep, 0.05);
    if (step.products[0].WorstDbc() > step.floorDbc + 10) {
      EXPECT_NEAR(view->table->item(row, 5)->text().toDouble(), step.products[0].WorstDbc(), 0.05);
    }
  }

  // And where the model puts it.
  const double wantCompression = ModelCompression(kAmplifier);
  const double a3 = std::abs(
      Complex(-1.0 / (2 * kAmplifier.saturation * kAmplifier.saturation), kAmplifier.alpha));
  EXPECT_NEAR(again.compression->inputDbfsPep, wantCompression, 0.3);
  EXPECT_NEAR(again.intercept->inputDbfsPerTone, -10 * std::log10(a3), 1.0);
  for (const auto& s : again.steps) {
    if (s.products[0].WorstDbc() < s.floorDbc + 10) continue;
    SCOPED_TRACE(s.driveDbfsPep);
    const ModelStep m = Model(kAmplifier, s.driveDbfsPep);
    EXPECT_NEAR(s.products[0].lowerDbc, Db(m.imd3Lower) - Db(m.lower), 0.5);
    EXPECT_NEAR(s.products[0].upperDbc, Db(m.imd3Upper) - Db(m.upper), 0.5);
  }
  std::printf("compression %.2f dBFS PEP (model %.2f), intercept %.2f dBFS per tone (model %.2f)\n",
              again.compression->inputDbfsPep, wantCompression, again.intercept->inputDbfsPerTone,
              -10 * std::log10(a3));

  // Saved as the program writes its files.
  const std::string json = dir / "sweep.json", csv = dir / "sweep.csv", png = dir / "sweep.png";
  EXPECT_EQ(view->SaveJson(QString::fromStdString(json)), QString());
  EXPECT_EQ(view->SaveCsv(QString::fromStdString(csv)), QString());
  EXPECT_EQ(view->SavePlot(QString::fromStdString(png)), QString());
  const nlohmann::json j = nlohmann::json::parse(rendertest::ReadFile(json));
  EXPECT_EQ(j["steps"].size(), 16u);
  EXPECT_NEAR(j["intercept"]["inputDbfsPerTone"].get<double>(), again.intercept->inputDbfsPerTone,
              0.001);
  EXPECT_NEAR(j["compression"]["inputDbfsPep"].get<double>(), again.compression->inputDbfsPep,
              0.001);
  // The very figures iqtone-linearity finds in the same recording.
  const std::string wav = dir / "recorded.wav", programJson = dir / "program.json";
  ASSERT_TRUE(WriteRecording(wav, run.recorded, run.plan.rate));
  ChildProcess program({IQTONE_LINEARITY_EXE, "--recording", wav, "--tones", "1000,2300", "--from",
                        "-30", "--to", "0", "--step-db", "2", "--step-seconds", "0.2", "--json"},
                       programJson);
  program.Stop(0);
  nlohmann::json fromProgram = nlohmann::json::parse(rendertest::ReadFile(programJson));
  nlohmann::json fromView = j;
  fromProgram.erase("source");
  fromView.erase("source");
  EXPECT_EQ(fromView, fromProgram);
  const std::string curve = rendertest::ReadFile(csv);
  EXPECT_EQ(std::count(curve.begin(), curve.end(), '\n'), 17);
  EXPECT_EQ(rendertest::ReadFile(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  const QString unwritable = QString::fromStdString(dir / "no_such_folder/x.json");
  const QString refused = view->SaveJson(unwritable);
  EXPECT_FALSE(refused.isEmpty());
  EXPECT_FALSE(refused.contains(QLatin1Char('\n')));
}

// A device that is not there: the program's line in the view, no result (and with one tone
// left in the bench, the program's tones); Cancel while the steps play: nothing handed over, the
// earlier line left as it was. The output plays again.
TEST(BenchLinearity, AFailedOrCancelledRunLeavesNoResult) {
  const std::string sink = std::getenv("IQTONE_TEST_SINK");
  {
    Bench b(sink, "lc_nowhere.monitor");
    ASSERT_TRUE(b.form.Bench);
    TLinearityView* view = b.Open();
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->tones->text().contains("1000.0 and 2300.0 Hz"));
    // One tone left: the sweep takes the program's tones, as the view then says.
    iqtone::dsp::PreciseSettings one = b.form.Bench->Settings();
    one.tone2.on = false;
    b.form.Bench->SetSettings(one);
    ASSERT_TRUE(RunUntil([&] { return view->measure->isEnabled(); }));
    view->measure->click();
    EXPECT_TRUE(view->tones->text().contains("700.0 and 1900.0 Hz"))
        << view->tones->text().toStdString();
    ASSERT_TRUE(RunUntil([&] { return !b.run().Running(); }, 20000));
    EXPECT_FALSE(view->HasResult());
    EXPECT_EQ(
        view->status->text(),
        QStringLiteral(
            "there is no input device 'lc_nowhere.monitor' (iqtone --list-devices lists them)"));
    EXPECT_EQ(view->table->rowCount(), 0);
    EXPECT_FALSE(view->saveJson->isEnabled());
    EXPECT_TRUE(b.form.Supervisor->wanted());
  }
  Bench b(sink, sink + ".monitor");
  ASSERT_TRUE(b.form.Bench);
  TLinearityView* view = b.Open();
  ASSERT_NE(view, nullptr);
  view->status->setText(QStringLiteral("before"));
  ASSERT_TRUE(RunUntil([&] { return view->measure->isEnabled(); }));
  view->measure->click();
  QPointer<QProgressDialog> dialog = b.run().Dialog();
  ASSERT_TRUE(dialog);
  ASSERT_TRUE(
      RunUntil([&] { return dialog && dialog->labelText().startsWith("Playing step 2 "); }));
  EXPECT_FALSE(view->measure->isEnabled()) << "a second sweep may not start meanwhile";
  auto* cancel = dialog->findChild<QPushButton*>();
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  EXPECT_TRUE(RunUntil([&] { return !b.run().Running(); }, 3000));
  RunFor(100);
  EXPECT_FALSE(view->HasResult());
  EXPECT_EQ(view->status->text(), QStringLiteral("before"));
  EXPECT_TRUE(b.form.Supervisor->wanted());
  EXPECT_TRUE(view->measure->isEnabled());
}

}  // namespace
