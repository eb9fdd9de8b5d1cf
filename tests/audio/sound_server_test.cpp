// Playback through the real device layer into the private test sound server, checked on what
// its null sink actually played (recorded from the sink's monitor).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/AudioIO.h"
#include "audio/rtaudiowaveout.h"
#include "dsp/synth.h"
#include "sound_test_support.h"
#include "stream_reference.h"
#include "wave_out_notes.h"

namespace {

constexpr int kRate = 48000;

QString SinkInputs() {
  ChildProcess pactl({"pactl", "list", "sink-inputs"});
  return QString::fromStdString(pactl.Output());
}

TEST(SoundServer, PlaysTheSynthesizedSequenceExactlyHoldsOnPauseAndStopsAtOnce) {
  // Filters run full, so the sequence is audible from its first frame on.
  const std::vector<Frame> expected = Reference(10 * kRate);

  MonitorRecorder rec;
  ASSERT_NO_FATAL_FAILURE(rec.start());

  auto* out = new TAudioOut(nullptr);
  out->setDevice(std::make_unique<RtAudioWaveOut>());  // the RtAudio device, not the default
  out->setBufferSize(22000);
  out->setFrameRate(kRate);
  out->setStereo(true);
  out->setPaused(true);
  std::size_t filledFrames = 0;
  out->setOnFillBuffer([&](std::uint8_t* b, std::int32_t& s) {
    filledFrames += static_cast<std::size_t>(s / 4);
    return FillTwoToneBuffer(b, s);
  });
  ASSERT_TRUE(out->Start(&out)) << out->LastError().toStdString();
  auto* device = dynamic_cast<RtAudioWaveOut*>(out->device());
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->apiName(), "pulse");
  // Held at first, as the generator starts: the server sets up the new stream (and may rewind
  // its sink over the first few milliseconds of it) while only silence plays.
  RunFor(400);
  out->setPaused(false);

  RunFor(1500);
  // The server names the stream after the program.
  EXPECT_TRUE(SinkInputs().contains("application.name = \"iqtone\""));
  RunFor(1200);
  EXPECT_EQ(device->underruns(), 0u);
  out->setPaused(true);
  RunFor(1000);
  out->setPaused(false);
  RunFor(1200);
  EXPECT_EQ(device->underruns(), 0u);
  out->StopNow();
  EXPECT_FALSE(out->DeviceOpen());
  // Long enough past the stop to show what followed it.
  EXPECT_TRUE(rec.RecordOn(kRate / 2));
  const std::vector<Frame> recorded = rec.stop();
  delete out;
  ASSERT_LE(filledFrames, expected.size());

  // Kept for a look when something below fails.
  struct Dump {
    const std::vector<Frame>& rec;
    const std::vector<Frame>& exp;
    ~Dump() {
      if (!::testing::Test::HasFailure()) return;
      const QString base = QDir::temp().filePath(QString("iqtone-sound-%1").arg(getpid()));
      QFile r(base + "-recorded.raw");
      QFile e(base + "-expected.raw");
      if (r.open(QIODevice::WriteOnly) && e.open(QIODevice::WriteOnly)) {
        r.write(reinterpret_cast<const char*>(rec.data()), static_cast<qint64>(4 * rec.size()));
        e.write(reinterpret_cast<const char*>(exp.data()), static_cast<qint64>(4 * exp.size()));
        std::fprintf(stderr, "recording and expected frames (s16le stereo) left in %s-*.raw\n",
                     qPrintable(base));
      }
    }
  } dump{recorded, expected};
  // silence, expected[0, a), silence (the pause), expected[a, b), silence (the stop)
  const long i0 = Find(recorded, 0, expected, 0, 480);
  ASSERT_GE(i0, 0) << "the start of the sequence is not in the recording";
  const std::size_t start0 = static_cast<std::size_t>(i0);
  EXPECT_TRUE(AllSilent(recorded, 0, start0)) << "something else played before";
  const std::size_t a = MatchLength(recorded, start0, expected, 0);
  EXPECT_GE(a, static_cast<std::size_t>(2 * kRate)) << "the first stretch broke off early";

  const long resume = Find(recorded, start0 + a, expected, a, 480);
  ASSERT_GE(resume, 0) << "after the pause the sequence does not go on where it stopped (first "
                       << "stretch: " << a << " frames from " << start0 << ", recorded "
                       << recorded.size() << ", filled " << filledFrames << ")";
  const std::size_t pauseLength = static_cast<std::size_t>(resume) - (start0 + a);
  EXPECT_TRUE(AllSilent(recorded, start0 + a, static_cast<std::size_t>(resume)))
      << "the pause was not silent";
  EXPECT_GE(pauseLength, static_cast<std::size_t>(kRate / 2)) << "the pause did not hold";
  EXPECT_LE(pauseLength, static_cast<std::size_t>(3 * kRate));

  const std::size_t second = MatchLength(recorded, static_cast<std::size_t>(resume), expected, a);
  const std::size_t end = static_cast<std::size_t>(resume) + second;
  EXPECT_GE(second, static_cast<std::size_t>(kRate / 2)) << "the second stretch broke off early";
  EXPECT_LE(a + second, filledFrames);
  // After the stop only silence, and the recording went on long enough to show it.
  EXPECT_TRUE(AllSilent(recorded, end, recorded.size())) << "sound after the stop";
  EXPECT_GE(recorded.size() - end, static_cast<std::size_t>(kRate / 5));
}

}  // namespace
