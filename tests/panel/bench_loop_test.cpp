// The loop's latency in the bench's readouts, on each private server: the bench plays into the
// test sink and records that sink's monitor. The readout is checked against the test's own
// timing of a level step (where the step is in the frames generated and in those recorded, found
// by their power, and when each was handed over), and against what the server says its queues
// hold.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../audio/sound_test_support.h"
#include "audio/inputsession.h"
#include "dsp/framering.h"
#include "dsp/precise.h"
#include "engine/generatorcontrol.h"
#include "measure/iq_block.h"
#include "measure/looplatency.h"
#include "panel/Form1.h"
#include "panel/benchreadouts.h"
#include "panel/benchwindow.h"

namespace {

// The first frame of the newest `seconds` of ring (numbered as Written() numbers them) whose
// power, over one 40-frame beat of the two-tone, is past halfway between the first quarter
// second's and the last's; -1 when there is no step.
double StepAt(const iqtone::dsp::FrameRing& ring, iqtone::dsp::SampleFormat format,
              double seconds) {
  const auto frames = static_cast<std::size_t>(
      std::min<double>(static_cast<double>(ring.Written()), std::floor(seconds * 48000)));
  std::vector<std::uint8_t> bytes(frames * static_cast<std::size_t>(ring.BytesPerFrame()));
  std::uint64_t end = 0;
  if (!ring.Latest(frames, bytes.data(), &end)) return -1;
  iqtone::measure::IqBlock block;
  iqtone::measure::AppendFrames(bytes.data(), frames, format, false, block);
  constexpr std::size_t kBeat = 40;
  const auto power = [&](std::size_t from, std::size_t n) {
    double sum = 0;
    for (std::size_t i = from; i < from + n; ++i) sum += std::norm(block.iq[i]);
    return sum / static_cast<double>(n);
  };
  if (frames < 24000) return -1;
  const double before = power(0, 12000);
  const double after = power(frames - 12000, 12000);
  if (after < 4 * before) return -1;
  for (std::size_t i = 0; i + kBeat < frames; ++i) {
    if (power(i, kBeat) > (before + after) / 2) return static_cast<double>(end - frames + i);
  }
  return -1;
}

// The sum of every "<what> Latency: N usec" the server lists for the streams of kind, in s.
double ServerLatency(const char* kind) {
  QProcess pactl;
  pactl.start("pactl", {"list", kind});
  pactl.waitForFinished(10000);
  const QString text = QString::fromLocal8Bit(pactl.readAllStandardOutput());
  double sum = 0;
  const QRegularExpression line(QStringLiteral("Latency: (\\d+) usec"));
  for (auto it = line.globalMatch(text); it.hasNext();) sum += it.next().captured(1).toDouble();
  return sum * 1e-6;
}

double Ms(QString text) {
  text.replace(QChar(0x2212), QLatin1Char('-')).chop(3);
  return text.toDouble();
}

TEST(BenchLoop, TheReadoutGivesTheLoopsLatency) {
  TForm1 form(nullptr, 1.0);
  ASSERT_NE(form.Input, nullptr);
  form.OpenBench();
  ASSERT_TRUE(form.Bench);
  TBenchWindow& bench = *form.Bench;
  iqtone::dsp::PreciseSettings s = bench.Settings();
  s.rate = 48000;
  s.tone1 = {true, 700.0, -20.0};
  s.tone2 = {true, 1900.0, -20.0};
  s.moreTones.clear();
  bench.SetSettings(s);
  ASSERT_TRUE(RunUntil([&] { return bench.input->findData("iqtest.monitor") > 0; }));
  const int monitor = bench.input->findData("iqtest.monitor");
  bench.input->setCurrentIndex(monitor);
  emit bench.input->activated(monitor);
  ASSERT_EQ(bench.Showing(), TBenchWindow::Shown::kInput);

  // A steady two-tone repeats with its beat: nothing tells which repeat came back.
  ASSERT_TRUE(RunUntil([&] { return form.Input->Frames().Written() >= 96000; }, 10000))
      << "input frames lost " << form.Input->FramesLost();
  RunFor(1200);
  EXPECT_EQ(bench.Readouts()->Text("latency"), QStringLiteral("\u2014"));

  // A level step marks the stream: the readout finds the loop from there on. Frames the server
  // drops from the recording move it against the stream, and only a step after them times it:
  // a busy PipeWire drops whole graph cycles now and then, so the step is tried up to three
  // times.
  std::uint64_t gap = 0;
  QElapsedTimer sinceLow;
  for (int attempt = 0; attempt < 3; ++attempt) {
    s.tone2.levelDbfs = -20.0;
    bench.SetSettings(s);
    sinceLow.start();
    RunFor(1500);
    gap = form.Input->LastGap();
    s.tone2.levelDbfs = -6.0;
    bench.SetSettings(s);
    RunUntil([&] { return bench.Readouts()->Text("latency").endsWith(" ms"); }, 6000);
    if (form.Input->LastGap() == gap) break;
  }
  ASSERT_TRUE(bench.Readouts()->Text("latency").endsWith(" ms"))
      << bench.Readouts()->Text("latency").toStdString() << ", input frames lost "
      << form.Input->FramesLost();
  ASSERT_EQ(form.Input->LastGap(), gap) << "frames lost from the recording at every try";
  const double readout = Ms(bench.Readouts()->Text("latency")) * 1e-3;

  // The test's own timing of the step.
  const iqtone::dsp::FrameRing& tap = form.Generator->Tap();
  // From after the level went low: at once in the frames generated, within the loop's latency
  // (under 0.9 s here) in those recorded.
  const double seconds = static_cast<double>(sinceLow.elapsed()) * 1e-3;
  const double generatedAt = StepAt(tap, s.format, seconds - 0.25);
  const double recordedAt = StepAt(form.Input->Frames(), InputSession::kFormat, seconds - 0.9);
  ASSERT_GE(generatedAt, 0);
  ASSERT_GE(recordedAt, 0);
  std::vector<iqtone::dsp::FrameStamp> stamps;
  tap.Stamps(stamps);
  const std::optional<double> gZero = iqtone::measure::FrameZeroSeconds(stamps, 48000);
  form.Input->Stamps(stamps);
  std::erase_if(stamps, [&](const iqtone::dsp::FrameStamp& x) { return x.first < gap; });
  const std::optional<double> rZero = iqtone::measure::FrameZeroSeconds(stamps, 48000);
  ASSERT_TRUE(gZero && rZero);
  const double step = (*rZero + recordedAt / 48000) - (*gZero + generatedAt / 48000);
  const double server = ServerLatency("sink-inputs") + ServerLatency("source-outputs");
  std::printf("loop latency: readout %.1f ms, the step %.1f ms, the server's queues %.1f ms\n",
              readout * 1e3, step * 1e3, server * 1e3);
  EXPECT_NEAR(readout, step, 0.002);
  // PulseAudio says what its queues hold, up to a request's worth (20 ms) at the moment asked;
  // PipeWire's PulseAudio service says 0.
  if (server > 0) {
    EXPECT_NEAR(readout, server, 0.03);
  }

  // A steady stream from now on: the latency known carries the readout on (PipeWire's graph
  // moves it by a cycle, 1024 frames, now and then).
  RunFor(1500);
  if (form.Input->LastGap() == gap) {
    EXPECT_NEAR(Ms(bench.Readouts()->Text("latency")) * 1e-3, readout, 0.025)
        << bench.Readouts()->Text("latency").toStdString();
  }

  // Nothing recorded that matches what is played: no latency.
  bench.stop->click();
  RunFor(2500);
  EXPECT_EQ(bench.Readouts()->Text("latency"), QStringLiteral("\u2014"));
}

}  // namespace
