// The hand-over between the classic window and the test bench, heard on the private test sound
// server: the sink's monitor recorded across the bench's opening, a preset change, a correction
// change and its closing goes on without a gap and without a step beyond what the tones and the
// crossfades explain.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QProcess>

#include "../audio/sound_test_support.h"
#include "audio/AudioIO.h"
#include "audio/systemwaveout.h"
#include "continuity.h"
#include "dsp/precise.h"
#include "panel/Form1.h"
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
  auto* device = dynamic_cast<SystemWaveOut*>(form->AudioOut1->device());
  ASSERT_NE(device, nullptr);
  const std::uint64_t underruns = device->pulse().underruns();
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

}  // namespace
