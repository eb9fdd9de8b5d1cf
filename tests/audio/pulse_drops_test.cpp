// Frames the server drops from a recording whose reader stalls, counted by the record stream
// from the clock: a count of frames is played into a null sink and recorded from its monitor
// while the stream's data callback blocks once for longer than the server holds for it. The
// count as recorded says what was dropped; the stream must say nearly as much, and nothing
// before it.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <string>

#include "audio/pulse/pulseinputstream.h"
#include "count_signal.h"
#include "sound_test_support.h"
#include "stream_events.h"

namespace {

using iqtone::audio::StreamEventKind;

bool OnPipeWire() {
  const char* ctl = std::getenv("IQTONE_TEST_SERVER_CTL");
  return ctl != nullptr && std::string(ctl).find("pipewire") != std::string::npos;
}

TEST(PulseDrops, CountsWhatTheServerDropsFromAStalledRecording) {
  // The server holds 4 MiB of a recording: 1.4 s at 384000 f32, 10.9 s at 48000. PulseAudio runs
  // a null sink at 384000; PipeWire's graph runs at 48000 (a sink at another rate would be
  // resampled, and the count blurred), so its stall is longer.
  const bool pipewire = OnPipeWire();
  const int rate = pipewire ? 48000 : 384000;
  const double heldSeconds = pipewire ? 10.9 : 1.37;
  const double stallSeconds = pipewire ? 11.5 : 3;
  ChildProcess load({"pactl", "load-module", "module-null-sink", "sink_name=iqtone_drops",
                     "rate=" + std::to_string(rate), "format=float32le", "channels=2"});
  const std::string module = load.Output();
  ASSERT_FALSE(module.empty()) << "no sink could be made";

  PulseInputStream stream;
  ASSERT_TRUE(
      RunUntil([&] { return !stream.connection()->findSource("iqtone_drops.monitor").isEmpty(); }));
  iqtone::testing::CountRecorder recorder;
  Events events;
  iqtone::audio::StreamConfig config;
  config.direction = iqtone::audio::Direction::kInput;
  config.device = "iqtone_drops.monitor";
  config.format = {rate, 2, iqtone::audio::Encoding::kF32};
  ASSERT_TRUE(stream.open(config, &recorder, events.handler())) << stream.lastError();
  // The stall comes once the stream has found its level (two seconds of frames); the count
  // runs on long enough after it for the loss to be confirmed (two to three seconds).
  recorder.stallAfter = static_cast<std::size_t>(2 * rate);
  recorder.stallMs = static_cast<int>(stallSeconds * 1000);
  stream.start();

  QTemporaryDir dir;
  QFile file(dir.filePath("count.raw"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  const auto count =
      iqtone::testing::CountFrames(static_cast<std::size_t>(rate * (stallSeconds + 8)));
  file.write(reinterpret_cast<const char*>(count.data()), static_cast<qsizetype>(count.size() * 2));
  file.close();
  ChildProcess player({"pacat", "-d", "iqtone_drops", "--raw", "--format=s16le",
                       "--rate=" + std::to_string(rate), "--channels=2",
                       file.fileName().toStdString()});
  ASSERT_TRUE(player.Started());
  player.Output();  // until pacat has played it all
  RunFor(1000);
  stream.close();
  ChildProcess unload({"pactl", "unload-module", module.substr(0, module.find('\n'))});
  unload.Output();

  const iqtone::testing::Missing missing = recorder.missing();
  ASSERT_GT(missing.recorded, static_cast<std::size_t>(rate)) << "the count was not recorded";
  // The server did drop frames: at least what did not fit. PipeWire, recovering from the
  // overrun, now and then hands over stretches of its queue out of order: the count then says
  // how many frames are short overall (lost less repeated), which is what the clock sees.
  ASSERT_GT(missing.net, static_cast<std::int64_t>((stallSeconds - heldSeconds) * rate * 0.5))
      << "the server dropped less than what did not fit";
  EXPECT_NEAR(static_cast<double>(recorder.said()), static_cast<double>(missing.net),
              0.03 * static_cast<double>(missing.net))
      << "the stream said " << recorder.said() << " frames lost of " << missing.net << " short ("
      << missing.frames << " skipped, " << missing.repeated << " repeated)";
  EXPECT_EQ(events.frames(StreamEventKind::kDiscontinuity), recorder.said());
  EXPECT_EQ(stream.info().framesLost, recorder.said());
}

// A recording paused and started again, and its device suspended and resumed: time passes
// without frames, and none are lost. Each stretch lasts long enough for a false count to show.
TEST(PulseDrops, CountsNothingAcrossAPauseOrASuspension) {
  PulseInputStream stream;
  iqtone::testing::CountRecorder recorder;
  Events events;
  iqtone::audio::StreamConfig config;
  config.direction = iqtone::audio::Direction::kInput;
  config.device = "iqtest.monitor";
  config.format = {48000, 2, iqtone::audio::Encoding::kF32};
  ASSERT_TRUE(stream.open(config, &recorder, events.handler())) << stream.lastError();
  stream.start();
  ASSERT_TRUE(RunUntil([&] { return recorder.frames() >= 48000; })) << "nothing recorded";
  RunFor(2000);
  stream.pause();
  RunFor(2000);
  stream.start();
  RunFor(3500);
  ChildProcess({"pactl", "suspend-sink", "iqtest", "1"}).Output();
  RunFor(500);
  const std::size_t suspended = recorder.frames();
  RunFor(1500);
  const std::size_t during = recorder.frames() - suspended;
  ChildProcess({"pactl", "suspend-sink", "iqtest", "0"}).Output();
  // PipeWire's PulseAudio service takes the suspension and goes on delivering the monitor.
  if (!OnPipeWire()) {
    EXPECT_EQ(during, 0u) << "the sink was not suspended";
  }
  const std::size_t before = recorder.frames();
  RunFor(3500);
  EXPECT_GT(recorder.frames(), before + 48000) << "the recording did not go on";
  stream.close();
  EXPECT_EQ(recorder.said(), 0u);
  EXPECT_EQ(stream.info().framesLost, 0u);
  EXPECT_EQ(events.find(StreamEventKind::kDiscontinuity), nullptr);
}

}  // namespace
