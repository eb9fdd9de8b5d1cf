// The test bench's stream is made on the device's audio thread: the thread that runs the windows
// held up for two seconds (a modal dialog, a slow repaint; here it simply sleeps) leaves what the
// sink plays whole, sample for sample the renderer's stream of the same settings, with nothing
// lost and nothing repeated.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "../audio/sound_test_support.h"
#include "audio/AudioIO.h"
#include "audio/playbacksupervisor.h"
#include "audio/waveoutadapter.h"
#include "dsp/precise.h"
#include "engine/generatorcontrol.h"
#include "panel/Form1.h"
#include "panel/benchwindow.h"

namespace {

using iqtone::dsp::PreciseSettings;

// Two tones whose periods share no short multiple, so a stretch of the stream is found at one
// place only and a gap or a repeat of any length breaks the match.
PreciseSettings Aperiodic() {
  PreciseSettings s;
  s.rate = 48000;
  s.format = iqtone::dsp::SampleFormat::kS16;
  s.tone1 = {true, 700.37, -7.0};
  s.tone2 = {true, -1903.11, -9.0};
  return s;
}

std::vector<Frame> Render(const PreciseSettings& s, std::size_t frames, const QString& path) {
  ChildProcess render({IQTONE_RENDER, "--precise", "--rate", std::to_string(s.rate), "--format",
                       "s16", "--f1", "700.37", "--level1", "-7", "--f2", "-1903.11", "--level2",
                       "-9", "--frames", std::to_string(frames), "-o", "-"},
                      path.toStdString());
  render.Stop(0);
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return FramesOf(f.readAll());
}

TEST(BenchSound, AHeldGuiThreadLeavesTheStreamWhole) {
  MonitorRecorder rec;
  ASSERT_NO_FATAL_FAILURE(rec.start());
  auto form = std::make_unique<TForm1>(nullptr, 1.0);
  ASSERT_TRUE(rec.RecordOn(24000));
  form->OpenBench();
  ASSERT_TRUE(form->Bench);
  ASSERT_TRUE(form->Generator->PlaysOnAudioSide());
  // Through another layout and back, so the stream starts afresh: from the render's first frame.
  PreciseSettings s = Aperiodic();
  s.rate = 44100;
  form->Bench->SetSettings(s);
  ASSERT_TRUE(rec.RecordOn(9600));
  form->Bench->SetSettings(Aperiodic());
  ASSERT_TRUE(rec.RecordOn(24000));
  const std::size_t heldAt = rec.frames();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(rec.RecordOn(24000));
  const std::vector<Frame> frames = rec.stop();
  const auto* device = form->Supervisor->adapter();
  ASSERT_NE(device, nullptr);
  const std::uint64_t underruns = device->info().underruns;
  form.reset();

  QTemporaryDir dir;
  const std::vector<Frame> want = Render(Aperiodic(), 8 * 48000, dir.filePath("render.raw"));
  ASSERT_EQ(want.size(), 8u * 48000);
  // Past the fade in from silence (5 ms).
  const long at = Find(frames, 0, want, 2400, 480);
  ASSERT_GE(at, 0) << "the bench's stream is not in the recording";
  const std::size_t whole = MatchLength(frames, static_cast<std::size_t>(at), want, 2400);
  // Whole from before the hold to a quarter of a second after it, in what was recorded.
  EXPECT_LT(static_cast<std::size_t>(at), heldAt);
  EXPECT_GE(static_cast<std::size_t>(at) + whole, heldAt + 2 * 48000 + 12000)
      << "the stream breaks " << at + static_cast<long>(whole) - static_cast<long>(heldAt)
      << " frames after the hold began";
  EXPECT_EQ(underruns, 0u);
}

}  // namespace
