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

// 8-bit buffers are unsigned with 128 as silence; the server gets them as signed samples.
TEST(SoundServer, EightBitMonoArrivesAsTheSameSamples) {
  auto value = [](std::size_t n) {
    const auto v = static_cast<std::uint8_t>(1 + (n * 37) % 255);
    return v == 128 ? std::uint8_t{129} : v;
  };
  std::vector<Frame> expected(3 * kRate);
  for (std::size_t n = 0; n < expected.size(); ++n) {
    const auto s = static_cast<std::int16_t>((value(n) - 128) * 256);
    expected[n] = Frame{s, s};
  }
  MonitorRecorder rec;
  ASSERT_NO_FATAL_FAILURE(rec.start());
  TAudioOut* out = new TAudioOut(nullptr);
  out->setDevice(std::make_unique<RtAudioWaveOut>());
  out->setQuantization(8);
  out->setStereo(false);
  out->setFrameRate(kRate);
  out->setBufferSize(4801);  // 100 ms
  std::size_t next = 0;
  out->setOnFillBuffer([&](std::uint8_t* b, std::int32_t& s) {
    for (std::int32_t i = 0; i < s; ++i) b[i] = value(next++);
    return true;
  });
  out->setPaused(true);  // silence while the server sets the stream up
  ASSERT_TRUE(out->Start(&out)) << out->LastError().toStdString();
  RunFor(400);
  out->setPaused(false);
  RunFor(1500);
  out->StopNow();
  EXPECT_TRUE(rec.RecordOn(kRate / 3));
  const std::vector<Frame> recorded = rec.stop();
  delete out;

  const long at = Find(recorded, 0, expected, 0, 480);
  ASSERT_GE(at, 0) << "the 8-bit sequence is not in the recording";
  const std::size_t n = MatchLength(recorded, static_cast<std::size_t>(at), expected, 0);
  EXPECT_GE(n, static_cast<std::size_t>(kRate));
  EXPECT_TRUE(AllSilent(recorded, static_cast<std::size_t>(at) + n, recorded.size()));
}

TEST(SoundServer, DeviceGivesEveryBufferBackOnceInOrderThroughPauseAndReset) {
  // A reader with a short latency makes the null sink run in short blocks, as a sound card
  // does; left alone it renders up to two seconds ahead and the timing below means nothing.
  MonitorRecorder rec;
  ASSERT_NO_FATAL_FAILURE(rec.start());
  RtAudioWaveOut dev;
  Receiver rx;
  HWAVEOUT handle = 0;
  ASSERT_EQ(dev.open(&handle, WAVE_MAPPER, Stereo16(kRate), &rx), MMSYSERR_NOERROR)
      << dev.lastDetail().toStdString();
  EXPECT_NE(handle, 0u);
  HWAVEOUT other = 0;
  EXPECT_EQ(dev.open(&other, WAVE_MAPPER, Stereo16(kRate), &rx), MMSYSERR_ALLOCATED);

  constexpr int kBuffers = 8;
  std::vector<std::vector<std::uint8_t>> data(kBuffers, std::vector<std::uint8_t>(4 * 4800, 7));
  std::vector<WAVEHDR> headers(kBuffers);
  for (int i = 0; i < kBuffers; ++i) {
    headers[i].lpData = data[i].data();
    headers[i].dwBufferLength = static_cast<std::uint32_t>(data[i].size());
    if (i == 0) {
      EXPECT_EQ(dev.write(&headers[i]), WAVERR_UNPREPARED);
    }
    ASSERT_EQ(dev.prepare(&headers[i]), MMSYSERR_NOERROR);
  }
  headers[3].dwBufferLength = 0;            // an empty buffer comes back like any other
  headers[4].dwBufferLength = 4 * 100 + 3;  // a partial frame at the end is left out
  for (auto& h : headers) ASSERT_EQ(dev.write(&h), MMSYSERR_NOERROR);
  EXPECT_EQ(dev.unprepare(&headers[7]), WAVERR_STILLPLAYING);
  EXPECT_EQ(dev.close(), WAVERR_STILLPLAYING);

  ASSERT_TRUE(RunUntil([&] { return rx.count(MM_WOM_DONE) >= 1; })) << "nothing played";
  const std::size_t beforePause = rx.count(MM_WOM_DONE);
  EXPECT_LT(beforePause, static_cast<std::size_t>(kBuffers) - 1);
  ASSERT_EQ(dev.pause(), MMSYSERR_NOERROR);
  // Five buffers' time: only the one being played when the pause came may still finish.
  RunFor(500);
  const std::size_t paused = rx.count(MM_WOM_DONE);
  EXPECT_LE(paused, beforePause + 1) << "buffers finished while paused";
  ASSERT_EQ(dev.restart(), MMSYSERR_NOERROR);
  EXPECT_TRUE(RunUntil([&] { return rx.count(MM_WOM_DONE) > paused; }))
      << "nothing played after the restart";
  ASSERT_EQ(dev.reset(), MMSYSERR_NOERROR);
  ASSERT_EQ(dev.close(), MMSYSERR_NOERROR);
  EXPECT_TRUE(RunUntil([&] { return rx.count(MM_WOM_CLOSE) == 1; }));
  EXPECT_EQ(dev.write(&headers[0]), MMSYSERR_INVALHANDLE);

  ASSERT_EQ(rx.notes.size(), static_cast<std::size_t>(kBuffers + 2));
  EXPECT_EQ(rx.notes.front().message, MM_WOM_OPEN);
  EXPECT_EQ(rx.notes.back().message, MM_WOM_CLOSE);
  for (int i = 0; i < kBuffers; ++i) {
    const Receiver::Note& n = rx.notes[static_cast<std::size_t>(i + 1)];
    EXPECT_EQ(n.message, MM_WOM_DONE);
    EXPECT_EQ(n.header, &headers[static_cast<std::size_t>(i)]) << "done " << i << " out of order";
    EXPECT_TRUE(headers[static_cast<std::size_t>(i)].dwFlags & WHDR_DONE);
    EXPECT_FALSE(headers[static_cast<std::size_t>(i)].dwFlags & WHDR_INQUEUE);
  }
  for (const auto& n : rx.notes) EXPECT_EQ(n.handle, handle);
}

TEST(SoundServer, DeviceCountsAnEmptyQueueWhilePlayingAsUnderrun) {
  MonitorRecorder rec;
  ASSERT_NO_FATAL_FAILURE(rec.start());
  RtAudioWaveOut dev;
  Receiver rx;
  HWAVEOUT handle = 0;
  ASSERT_EQ(dev.open(&handle, WAVE_MAPPER, Stereo16(kRate), &rx), MMSYSERR_NOERROR)
      << dev.lastDetail().toStdString();
  RunFor(200);
  EXPECT_EQ(dev.underruns(), 0u) << "nothing was written yet: nothing is missing";
  std::vector<std::uint8_t> data(4 * 2400, 9);  // 50 ms
  WAVEHDR header;
  header.lpData = data.data();
  header.dwBufferLength = static_cast<std::uint32_t>(data.size());
  ASSERT_EQ(dev.prepare(&header), MMSYSERR_NOERROR);
  ASSERT_EQ(dev.pause(), MMSYSERR_NOERROR);
  ASSERT_EQ(dev.write(&header), MMSYSERR_NOERROR);
  RunFor(300);
  EXPECT_EQ(rx.count(MM_WOM_DONE), 0u) << "played while paused";
  EXPECT_EQ(dev.underruns(), 0u) << "a pause is no underrun";
  ASSERT_EQ(dev.restart(), MMSYSERR_NOERROR);
  EXPECT_TRUE(RunUntil([&] { return rx.count(MM_WOM_DONE) == 1 && dev.underruns() > 0; }))
      << "the queue ran dry while playing, uncounted";
  ASSERT_EQ(dev.reset(), MMSYSERR_NOERROR);
  EXPECT_EQ(dev.unprepare(&header), MMSYSERR_NOERROR);
  ASSERT_EQ(dev.close(), MMSYSERR_NOERROR);
  EXPECT_TRUE(RunUntil([&] { return rx.count(MM_WOM_CLOSE) == 1; }));
  EXPECT_EQ(rx.count(MM_WOM_DONE), 1u) << "given back twice";
}

TEST(SoundServer, DeviceRefusesWhatItCannotPlay) {
  RtAudioWaveOut dev;
  Receiver rx;
  HWAVEOUT handle = 0;
  WAVEFORMATEX f = Stereo16(kRate);
  f.nChannels = 3;
  f.nBlockAlign = 6;
  EXPECT_EQ(dev.open(&handle, WAVE_MAPPER, f, &rx), WAVERR_BADFORMAT);
  f = Stereo16(kRate);
  f.wBitsPerSample = 12;
  EXPECT_EQ(dev.open(&handle, WAVE_MAPPER, f, &rx), WAVERR_BADFORMAT);
  EXPECT_EQ(dev.open(&handle, 1000, Stereo16(kRate), &rx), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(dev.pause(), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(dev.close(), MMSYSERR_INVALHANDLE);
  RunFor(50);
  EXPECT_TRUE(rx.notes.empty());
  // Device 0 is the first output device; here that is the server's sink.
  ASSERT_EQ(dev.open(&handle, 0, Stereo16(kRate), &rx), MMSYSERR_NOERROR)
      << dev.lastDetail().toStdString();
  EXPECT_EQ(dev.close(), MMSYSERR_NOERROR);
  EXPECT_TRUE(RunUntil([&] { return rx.count(MM_WOM_CLOSE) == 1; }));
  ASSERT_EQ(rx.notes.size(), 2u);
  EXPECT_EQ(rx.notes[0].message, MM_WOM_OPEN);
  EXPECT_EQ(rx.notes[1].message, MM_WOM_CLOSE);
}

}  // namespace
