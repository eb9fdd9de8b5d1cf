// The wave-out contract, run over the production device (the wave-out adapter) on each backend
// whose streams reach this test's sound server. Each case is written against WaveOutDevice
// alone; a small factory per backend makes the device and reads what the stream tells (its
// underrun count).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/AudioIO.h"
#include "audio/pulse/pulsebackend.h"
#include "audio/soundsystem.h"
#include "audio/waveoutadapter.h"
#include "sound_test_support.h"
#include "wave_out_notes.h"

// The factories, one per backend; their names appear in the tests' names.
namespace contract {

constexpr int kRate = 48000;

struct NativeDevice {
  // It hands each buffer to the server's queue and gives it back then; a write request the
  // server made just before the pause may still finish several.
  static constexpr int kMayFinishAfterPause = -1;
  static std::unique_ptr<WaveOutDevice> Make() {
    std::vector<std::unique_ptr<iqtone::audio::SoundBackend>> list;
    list.push_back(std::make_unique<iqtone::audio::PulseBackend>());
    auto device = std::make_unique<WaveOutAdapter>(
        std::make_shared<iqtone::audio::SoundSystem>(std::move(list)));
    // Device numbers index the server's sinks, known once the connection has settled.
    EXPECT_TRUE(device->system().waitSettled(5000));
    EXPECT_EQ(device->system().server()->state(), iqtone::audio::SoundBackend::State::kReady);
    return device;
  }
  static std::uint64_t Underruns(const WaveOutDevice& d) {
    return static_cast<const WaveOutAdapter&>(d).underruns();
  }
  static std::string Detail(const WaveOutDevice& d) {
    return static_cast<const WaveOutAdapter&>(d).stream().lastError();
  }
};

}  // namespace contract

namespace {

using contract::kRate;

template <typename Factory>
class DeviceContract : public ::testing::Test {};

using Devices = ::testing::Types<contract::NativeDevice>;
TYPED_TEST_SUITE(DeviceContract, Devices);

TYPED_TEST(DeviceContract, GivesEveryBufferBackOnceInOrderThroughPauseAndReset) {
  // A reader with a short latency makes the null sink run in short blocks, as a sound card
  // does; left alone it renders up to two seconds ahead and the timing below means nothing.
  MonitorRecorder rec;
  ASSERT_NO_FATAL_FAILURE(rec.start());
  const std::unique_ptr<WaveOutDevice> dev = TypeParam::Make();
  Receiver rx;
  HWAVEOUT handle = 0;
  ASSERT_EQ(dev->open(&handle, WAVE_MAPPER, Stereo16(kRate), &rx), MMSYSERR_NOERROR)
      << TypeParam::Detail(*dev);
  EXPECT_NE(handle, 0u);
  HWAVEOUT other = 0;
  EXPECT_EQ(dev->open(&other, WAVE_MAPPER, Stereo16(kRate), &rx), MMSYSERR_ALLOCATED);

  constexpr int kBuffers = 8;
  std::vector<std::vector<std::uint8_t>> data(kBuffers, std::vector<std::uint8_t>(4 * 4800, 7));
  std::vector<WAVEHDR> headers(kBuffers);
  for (int i = 0; i < kBuffers; ++i) {
    headers[i].lpData = data[i].data();
    headers[i].dwBufferLength = static_cast<std::uint32_t>(data[i].size());
    if (i == 0) {
      EXPECT_EQ(dev->write(&headers[i]), WAVERR_UNPREPARED);
    }
    ASSERT_EQ(dev->prepare(&headers[i]), MMSYSERR_NOERROR);
  }
  headers[3].dwBufferLength = 0;            // an empty buffer comes back like any other
  headers[4].dwBufferLength = 4 * 100 + 3;  // a partial frame at the end is left out
  for (auto& h : headers) ASSERT_EQ(dev->write(&h), MMSYSERR_NOERROR);
  EXPECT_EQ(dev->unprepare(&headers[7]), WAVERR_STILLPLAYING);
  EXPECT_EQ(dev->close(), WAVERR_STILLPLAYING);

  ASSERT_TRUE(RunUntil([&] { return rx.count(MM_WOM_DONE) >= 1; })) << "nothing played";
  const std::size_t beforePause = rx.count(MM_WOM_DONE);
  EXPECT_LT(beforePause, static_cast<std::size_t>(kBuffers) - 1);
  ASSERT_EQ(dev->pause(), MMSYSERR_NOERROR);
  RunFor(200);  // a done already on its way may still arrive
  const std::size_t paused = rx.count(MM_WOM_DONE);
  if (TypeParam::kMayFinishAfterPause >= 0) {
    EXPECT_LE(paused, beforePause + TypeParam::kMayFinishAfterPause)
        << "buffers finished while paused";
  }
  RunFor(400);
  EXPECT_EQ(rx.count(MM_WOM_DONE), paused) << "buffers finished while paused";
  ASSERT_EQ(dev->restart(), MMSYSERR_NOERROR);
  EXPECT_TRUE(RunUntil([&] { return rx.count(MM_WOM_DONE) > paused; }))
      << "nothing played after the restart";
  ASSERT_EQ(dev->reset(), MMSYSERR_NOERROR);
  ASSERT_EQ(dev->close(), MMSYSERR_NOERROR);
  EXPECT_TRUE(RunUntil([&] { return rx.count(MM_WOM_CLOSE) == 1; }));
  EXPECT_EQ(dev->write(&headers[0]), MMSYSERR_INVALHANDLE);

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

TYPED_TEST(DeviceContract, CountsAnEmptyQueueWhilePlayingAsUnderrun) {
  MonitorRecorder rec;
  ASSERT_NO_FATAL_FAILURE(rec.start());
  const std::unique_ptr<WaveOutDevice> dev = TypeParam::Make();
  Receiver rx;
  HWAVEOUT handle = 0;
  ASSERT_EQ(dev->open(&handle, WAVE_MAPPER, Stereo16(kRate), &rx), MMSYSERR_NOERROR)
      << TypeParam::Detail(*dev);
  RunFor(300);
  EXPECT_EQ(TypeParam::Underruns(*dev), 0u) << "nothing was written yet: nothing is missing";
  std::vector<std::uint8_t> data(4 * 2400, 9);  // 50 ms
  WAVEHDR header;
  header.lpData = data.data();
  header.dwBufferLength = static_cast<std::uint32_t>(data.size());
  ASSERT_EQ(dev->prepare(&header), MMSYSERR_NOERROR);
  ASSERT_EQ(dev->pause(), MMSYSERR_NOERROR);
  ASSERT_EQ(dev->write(&header), MMSYSERR_NOERROR);
  RunFor(300);
  EXPECT_EQ(rx.count(MM_WOM_DONE), 0u) << "played while paused";
  EXPECT_EQ(TypeParam::Underruns(*dev), 0u) << "a pause is no underrun";
  ASSERT_EQ(dev->restart(), MMSYSERR_NOERROR);
  EXPECT_TRUE(RunUntil([&] { return rx.count(MM_WOM_DONE) == 1; }));
  EXPECT_TRUE(RunUntil([&] { return TypeParam::Underruns(*dev) > 0; }))
      << "the queue ran dry while playing, uncounted";
  ASSERT_EQ(dev->reset(), MMSYSERR_NOERROR);
  EXPECT_EQ(dev->unprepare(&header), MMSYSERR_NOERROR);
  ASSERT_EQ(dev->close(), MMSYSERR_NOERROR);
  EXPECT_TRUE(RunUntil([&] { return rx.count(MM_WOM_CLOSE) == 1; }));
  EXPECT_EQ(rx.count(MM_WOM_DONE), 1u) << "given back twice";
}

TYPED_TEST(DeviceContract, RefusesWhatItCannotPlayAndOpensDeviceZero) {
  const std::unique_ptr<WaveOutDevice> dev = TypeParam::Make();
  Receiver rx;
  HWAVEOUT handle = 0;
  WAVEFORMATEX f = Stereo16(kRate);
  f.nChannels = 3;
  f.nBlockAlign = 6;
  EXPECT_EQ(dev->open(&handle, WAVE_MAPPER, f, &rx), WAVERR_BADFORMAT);
  f = Stereo16(kRate);
  f.wBitsPerSample = 12;
  EXPECT_EQ(dev->open(&handle, WAVE_MAPPER, f, &rx), WAVERR_BADFORMAT);
  EXPECT_EQ(dev->open(&handle, 1000, Stereo16(kRate), &rx), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(dev->pause(), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(dev->close(), MMSYSERR_INVALHANDLE);
  RunFor(50);
  EXPECT_TRUE(rx.notes.empty());
  // Device 0 is the first output device; here that is one of the server's sinks.
  ASSERT_EQ(dev->open(&handle, 0, Stereo16(kRate), &rx), MMSYSERR_NOERROR)
      << TypeParam::Detail(*dev);
  EXPECT_EQ(dev->close(), MMSYSERR_NOERROR);
  EXPECT_TRUE(RunUntil([&] { return rx.count(MM_WOM_CLOSE) == 1; }));
  ASSERT_EQ(rx.notes.size(), 2u);
  EXPECT_EQ(rx.notes[0].message, MM_WOM_OPEN);
  EXPECT_EQ(rx.notes[1].message, MM_WOM_CLOSE);
}

// 8-bit buffers are unsigned with 128 as silence; the server gets them as signed samples.
TYPED_TEST(DeviceContract, EightBitMonoArrivesAsTheSameSamples) {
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
  auto* out = new TAudioOut(nullptr);
  out->setDevice(TypeParam::Make());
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
  std::size_t loud = static_cast<std::size_t>(at) + n;
  while (loud < recorded.size() && recorded[loud].silent()) ++loud;
  EXPECT_EQ(loud, recorded.size()) << "matched " << n << " frames from " << at
                                   << "; sound again at " << loud << " of " << recorded.size();
}

}  // namespace
