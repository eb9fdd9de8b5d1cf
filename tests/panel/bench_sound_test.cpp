// The hand-over between the classic window and the test bench, heard on the private test sound
// server: the sink's monitor recorded across the bench's opening, a preset change, a correction
// change and its closing goes on without a gap and without a step beyond what the tones and the
// crossfades explain.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <cmath>

#include "../audio/sound_test_support.h"
#include "audio/AudioIO.h"
#include "audio/inputsession.h"
#include "audio/playbacksupervisor.h"
#include "audio/waveoutadapter.h"
#include "continuity.h"
#include "dsp/precise.h"
#include "measure/analyzer.h"
#include "panel/Form1.h"
#include "panel/benchmonitor.h"
#include "panel/benchreadouts.h"
#include "panel/benchwindow.h"

namespace {

TEST(BenchSound, HandOverIsContinuousOnTheServer) {
  MonitorRecorder rec;
  ASSERT_NO_FATAL_FAILURE(rec.start());
  auto form = std::make_unique<TForm1>(nullptr, 1.0);
  // A second of the classic tone, then each step of the hand-over with half a second (more than
  // the queued buffers) between them.
  ASSERT_TRUE(rec.RecordOn(48000));
  form->OpenBench();
  ASSERT_TRUE(form->Bench);
  ASSERT_TRUE(rec.RecordOn(24000));
  form->Bench->ApplyPreset(TBenchWindow::Preset::kTwoTone);
  ASSERT_TRUE(rec.RecordOn(24000));
  form->Bench->gain->setValue(0.5);
  form->Bench->phase->setValue(2.0);
  form->Bench->delay->setValue(-3.25);
  ASSERT_TRUE(rec.RecordOn(24000));
  form->Bench->close();
  ASSERT_TRUE(rec.RecordOn(48000));
  const std::vector<Frame> frames = rec.stop();
  const auto* device = form->Supervisor->adapter();
  ASSERT_NE(device, nullptr);
  const std::uint64_t underruns = device->info().underruns;
  form.reset();

  // From a tenth of a second after the classic tone's onset (the window starts with silent
  // buffers, then the tone) to the end.
  std::size_t onset = 0;
  while (onset < frames.size() && frames[onset].silent()) ++onset;
  ASSERT_LT(onset + 4800, frames.size()) << "nothing was heard";
  QByteArray raw;
  for (std::size_t i = onset + 4800; i < frames.size(); ++i) {
    raw.append(reinterpret_cast<const char*>(&frames[i].left), 2);
    raw.append(reinterpret_cast<const char*>(&frames[i].right), 2);
  }
  const auto s = continuity::Decode(raw);
  ASSERT_GT(s.size(), 48000u * 2);

  const double classicPeak = 16000;
  const double single = continuity::DbfsPeak(-6);
  const double twoTone = 2 * continuity::DbfsPeak(-7) * std::pow(10.0, 0.5 / 20);
  const double bound =
      std::max({continuity::Slope({{classicPeak, 1000}}, 48000),
                continuity::Slope({{single, 1000}}, 48000),
                continuity::Slope({{twoTone / 2, 700}, {twoTone / 2, 1900}}, 48000)}) +
      continuity::FadeStep(classicPeak, twoTone, 0.002, 48000) + 2;
  const auto [step, at] = continuity::LargestStep(s);
  EXPECT_LE(step, bound) << "at frame " << at << " of " << s.size();
  EXPECT_LE(continuity::LongestSilence(s), 1u);
  EXPECT_EQ(underruns, 0u);
}

// What the server says of the streams playing now.
QString SinkInputs() {
  QProcess pactl;
  pactl.start("pactl", {"list", "sink-inputs"});
  pactl.waitForFinished(10000);
  return QString::fromLocal8Bit(pactl.readAllStandardOutput());
}

// The precise formats reach the server as they are: each change of rate or format opens one new
// stream of that layout, which plays.
TEST(BenchSound, PreciseFormatsReachTheServer) {
  TForm1 form(nullptr, 1.0);
  ASSERT_TRUE(RunUntil([&] { return SinkInputs().contains("s16le 2ch 48000Hz"); }));
  form.OpenBench();
  ASSERT_TRUE(form.Bench);
  struct Case {
    std::int32_t rate;
    iqtone::dsp::SampleFormat format;
    const char* sampleFormat;
  };
  const Case cases[] = {{192000, iqtone::dsp::SampleFormat::kS24, "s24le 2ch 192000Hz"},
                        {96000, iqtone::dsp::SampleFormat::kS32, "s32le 2ch 96000Hz"},
                        {384000, iqtone::dsp::SampleFormat::kF32, "float32le 2ch 384000Hz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sampleFormat);
    iqtone::dsp::PreciseSettings s = form.Bench->Settings();
    s.rate = c.rate;
    s.format = c.format;
    form.Bench->SetSettings(s);
    EXPECT_TRUE(RunUntil([&] { return SinkInputs().contains(c.sampleFormat); }));
    // Buffers keep coming back, so the stream plays.
    const std::int32_t done = form.AudioOut1->DoneCount();
    EXPECT_TRUE(RunUntil([&] { return form.AudioOut1->DoneCount() >= done + 4; }));
  }
  form.Bench->close();
  EXPECT_TRUE(RunUntil([&] { return SinkInputs().contains("s16le 2ch 48000Hz"); }));
}

// A tone from its formula, -1500 Hz at -12.04 dBFS, played into the test sink by pacat while the
// bench's own output is stopped: what the bench shows from the sink's monitor is that tone, not
// the 1 kHz the bench generates.
TEST(BenchSound, ShowsWhatTheInputRecords) {
  constexpr double kHz = -1500.0;
  constexpr double kAmplitude = 0.25;
  QTemporaryDir dir;
  TForm1 form(nullptr, 1.0);
  ASSERT_NE(form.Input, nullptr);
  QStringList chosen;
  QObject::connect(&form, &TForm1::InputDeviceChosen, [&](const QString& name) { chosen << name; });
  form.OpenBench();
  ASSERT_TRUE(form.Bench);
  TBenchWindow& bench = *form.Bench;
  EXPECT_EQ(bench.input->itemText(0), QStringLiteral("None"));
  EXPECT_EQ(bench.Showing(), TBenchWindow::Shown::kGenerated);
  EXPECT_FALSE(form.Input->Enabled());
  ASSERT_TRUE(RunUntil([&] { return bench.input->findData("iqtest.monitor") > 0; }));
  const int monitor = bench.input->findData("iqtest.monitor");
  EXPECT_TRUE(bench.input->itemText(monitor).endsWith(QStringLiteral(" [monitor]")));

  bench.stop->click();
  auto player = PlayTone(dir, kHz, kAmplitude, 30);
  ASSERT_TRUE(player && player->Started());
  bench.input->setCurrentIndex(monitor);
  emit bench.input->activated(monitor);
  EXPECT_EQ(chosen, QStringList{"iqtest.monitor"});
  EXPECT_EQ(bench.Showing(), TBenchWindow::Shown::kInput);
  EXPECT_TRUE(form.Input->Enabled());

  std::optional<iqtone::measure::Report> last;
  QObject::connect(form.BenchMonitor, &TBenchMonitor::reportReady,
                   [&](const iqtone::measure::Report& r, std::uint64_t) { last = r; });
  ASSERT_TRUE(RunUntil(
      [&] {
        return last && !last->tones.empty() && std::abs(last->tones[0].freqHz - kHz) < 0.05 &&
               std::abs(last->tones[0].levelDbfs - 20 * std::log10(kAmplitude)) < 0.1;
      },
      15000))
      << (last && !last->tones.empty() ? last->tones[0].freqHz : 0.0);
  EXPECT_TRUE(bench.inputStatus->text().isEmpty()) << bench.inputStatus->text().toStdString();

  EXPECT_EQ(bench.Readouts()->Text("clock"), QStringLiteral("\u2014"))
      << "no tone the bench sets came back";

  // The bench's own tone played into the same sink comes back on the same clock as it left.
  bench.start->click();
  last.reset();
  ASSERT_TRUE(RunUntil(
      [&] {
        return last && !last->tones.empty() && std::abs(last->tones[0].freqHz - 1000) < 0.05 &&
               bench.Readouts()->Text("clock").endsWith(QStringLiteral(" ppm"));
      },
      10000))
      << bench.Readouts()->Text("clock").toStdString();
  QString clock = bench.Readouts()->Text("clock");
  clock.replace(QChar(0x2212), QLatin1Char('-')).chop(4);
  bool number = false;
  EXPECT_NEAR(clock.toDouble(&number), 0.0, 3.0);
  EXPECT_TRUE(number) << clock.toStdString();

  // Back to the stream as generated: the bench's tone, and nothing said of a loop.
  bench.SetShowing(TBenchWindow::Shown::kGenerated);
  last.reset();
  EXPECT_TRUE(RunUntil(
      [&] { return last && !last->tones.empty() && std::abs(last->tones[0].freqHz - 1000) < 0.05; },
      10000));
  RunFor(600);
  EXPECT_TRUE(bench.Readouts()->Text("clock").isEmpty());

  // None: nothing recorded any more, and the stream is what is shown.
  bench.input->setCurrentIndex(0);
  emit bench.input->activated(0);
  EXPECT_EQ(chosen.back(), QString());
  EXPECT_FALSE(form.Input->Enabled());
  EXPECT_FALSE(form.Input->Recording());
  EXPECT_EQ(bench.Showing(), TBenchWindow::Shown::kGenerated);
  EXPECT_FALSE(bench.display->isEnabled());
}

// An input chosen before that is not there now: listed as it was chosen, said to be gone and
// retried, and recorded as soon as it appears; closing the bench ends the recording.
TEST(BenchSound, WaitsForAChosenInputThatIsNotThere) {
  const QString name = QStringLiteral("iqtone_bench_later.monitor");
  TForm1 form(nullptr, 1.0);
  ASSERT_NE(form.Input, nullptr);
  form.SetInputDevice(name);
  form.OpenBench();
  ASSERT_TRUE(form.Bench);
  TBenchWindow& bench = *form.Bench;
  EXPECT_EQ(bench.input->currentData().toString(), name);
  EXPECT_EQ(bench.Showing(), TBenchWindow::Shown::kInput);
  const QString gone = QStringLiteral("Input '%1' is gone \u2014 retrying").arg(name);
  EXPECT_TRUE(RunUntil([&] { return bench.inputStatus->text() == gone; }, 5000))
      << bench.inputStatus->text().toStdString();

  ChildProcess load({"pactl", "load-module", "module-null-sink", "sink_name=iqtone_bench_later",
                     "rate=48000", "channels=2"});
  const std::string module = load.Output();
  ASSERT_FALSE(module.empty()) << "no sink could be made";
  EXPECT_TRUE(RunUntil(
      [&] { return form.Input->Recording() && form.Input->Frames().Written() > 4800; }, 8000));
  EXPECT_TRUE(RunUntil([&] { return bench.inputStatus->text().isEmpty(); }, 3000))
      << bench.inputStatus->text().toStdString();
  bench.close();
  EXPECT_FALSE(form.Input->Enabled());
  EXPECT_FALSE(form.Input->Recording());
  ChildProcess unload({"pactl", "unload-module", module.substr(0, module.find('\n'))});
  unload.Output();
}

}  // namespace
