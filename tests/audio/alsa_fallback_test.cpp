// Playback through ALSA while no sound server can be reached (see private_alsa.h): the devices
// offered, the stream as played, and the choice of device by name.
#include <RtAudio.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>
#include <cstdio>
#include <memory>
#include <vector>

#include "audio/AudioIO.h"
#include "audio/alsa/alsabackend.h"
#include "audio/playbacksupervisor.h"
#include "audio/soundsystem.h"
#include "audio/waveoutadapter.h"
#include "private_alsa.h"
#include "sound_test_support.h"
#include "stream_contract.h"
#include "stream_reference.h"

namespace {

constexpr int kRate = kStreamRate;

class NoServerAlsa : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(alsa_.valid());
    alsa_.apply();
  }
  std::vector<Frame> played() const { return alsa_.played(); }
  std::size_t playedFrames() const { return alsa_.playedFrames(); }

  // The engine set up as the window does, with its device, once the server is known to be
  // unreachable (while it might still answer, an open goes to the server).
  TAudioOut* MakePlayer() {
    MakeGenerator(&out_);
    if (out_->device() == nullptr) out_->setDevice(std::make_unique<WaveOutAdapter>());
    system_ = static_cast<WaveOutAdapter*>(out_->device());
    EXPECT_TRUE(RunUntil([&] { return ServerGone(); }, 5000));
    return out_;
  }

  void TearDown() override {
    delete out_;
    out_ = nullptr;
  }

  bool ServerGone() const {
    return system_->system().server()->state() == iqtone::audio::SoundBackend::State::kGone;
  }
  bool OnFallback() const { return system_->info().onFallback; }
  std::string OpenDevice() const { return system_->info().deviceName; }

  PrivateAlsa alsa_{IQTONE_ALSA_TEST_PLUGIN};
  TAudioOut* out_ = nullptr;
  WaveOutAdapter* system_ = nullptr;  // the engine's device
};

// What RtAudio itself reports as ALSA's output devices.
QStringList RtAudioOutputNames() {
  QStringList names;
  RtAudio rt(RtAudio::LINUX_ALSA);
  rt.showWarnings(false);
#if defined(RTAUDIO_VERSION_MAJOR) && RTAUDIO_VERSION_MAJOR >= 6
  for (unsigned int id : rt.getDeviceIds()) {
    const RtAudio::DeviceInfo info = rt.getDeviceInfo(id);
#else
  for (unsigned int id = 0; id < rt.getDeviceCount(); ++id) {
    const RtAudio::DeviceInfo info = rt.getDeviceInfo(id);
    if (!info.probed) continue;
#endif
    if (info.outputChannels > 0) names << QString::fromStdString(info.name);
  }
  return names;
}

TEST_F(NoServerAlsa, ListsSystemDefaultThenTheDevicesRtAudioFinds) {
  MakePlayer();
  PlaybackSupervisor supervisor(&out_, system_, QString());
  const QStringList found = RtAudioOutputNames();
  std::printf("RtAudio %s finds these ALSA output devices: %s\n", RTAUDIO_VERSION,
              qPrintable(found.join(QStringLiteral(", "))));
  // The stand-in is ALSA's default device, which RtAudio lists only because its control device
  // opens.
  ASSERT_FALSE(found.isEmpty());
  EXPECT_EQ(found.front(), QStringLiteral("default"));

  const std::vector<iqtone::audio::DeviceInfo> devices = supervisor.outputDevices();
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices.front().name, "");
  EXPECT_EQ(devices.front().description, "System default");
  // The rest are RtAudio's, in its order, without its "default", which "System default" is.
  QStringList listed;
  for (std::size_t i = 1; i < devices.size(); ++i)
    listed << QString::fromStdString(devices[i].name);
  QStringList expected = found;
  expected.removeAll(QStringLiteral("default"));
  EXPECT_EQ(listed, expected);
  for (std::size_t i = 1; i < devices.size(); ++i) EXPECT_FALSE(devices[i].description.empty());
  EXPECT_EQ(static_cast<std::size_t>(listed.size()),
            iqtone::audio::AlsaBackend().devices(iqtone::audio::Direction::kOutput).size());

  // The supervisor tries to reach a server once a second; the list stays ALSA's meanwhile, and
  // nobody is told of a new one each time (the bench would probe ALSA's devices every second).
  int news = 0;
  QObject::connect(&supervisor, &PlaybackSupervisor::outputDevicesChanged, [&] { ++news; });
  int attempts = 0;
  QObject::connect(system_->system().server(), &iqtone::audio::SoundBackend::changed,
                   [&] { ++attempts; });
  ASSERT_TRUE(RunUntil([&] { return attempts >= 4; }, 5000));
  EXPECT_EQ(news, 0);
  EXPECT_EQ(supervisor.outputDevices(), devices);
}

// The stream reaches the ALSA device sample for sample, holds on pause and goes on with the
// very next frame, and STOP ends it: the classic wave-out contract on the fallback.
TEST_F(NoServerAlsa, PlaysTheStreamSampleExactOnTheDefaultHoldsOnPauseAndStops) {
  const std::vector<Frame> expected = Reference(8 * kRate);
  TAudioOut* out = MakePlayer();
  StartLikeTheWindow(out_);
  ASSERT_TRUE(out->DeviceOpen()) << out->LastError().toStdString();
  ASSERT_TRUE(OnFallback());
  EXPECT_EQ(OpenDevice(), "default");
  EXPECT_FALSE(system_->info().onDefaultInstead);

  ASSERT_TRUE(RunUntil([&] { return playedFrames() >= 2 * kRate; }));
  out->setPaused(true);
  const std::size_t atPause = playedFrames();
  ASSERT_TRUE(RunUntil([&] { return playedFrames() >= atPause + kRate / 2; }));
  out->setPaused(false);
  const std::size_t atResume = playedFrames();
  ASSERT_TRUE(RunUntil([&] { return playedFrames() >= atResume + kRate; }));
  const std::uint64_t underruns = system_->info().underruns;
  out->StopNow();
  EXPECT_FALSE(out->DeviceOpen());
  EXPECT_FALSE(OnFallback());
  const std::vector<Frame> got = played();

  // silence, expected[0, a), silence (the pause), expected[a, b), silence (the stop)
  const std::size_t s0 = FirstSound(got, 0);
  ASSERT_LT(s0, got.size()) << "nothing was played";
  ASSERT_EQ(Find(got, s0, expected, 0, 480), static_cast<long>(s0))
      << "the first sound is not the start of the stream";
  const Followed first = Follow(got, s0, expected, 0, kRate / 4);
  EXPECT_GE(first.frames, static_cast<std::size_t>(kRate)) << "underruns: " << underruns;
  EXPECT_LE(first.gaps, underruns) << "silence inserted while the device had the data";

  std::size_t r = s0;  // where the pause began in what was played
  for (std::size_t k = 0; k < first.frames; ++r) {
    if (got[r] == expected[k]) ++k;
  }
  const std::size_t s1 = FirstSound(got, r);
  ASSERT_LT(s1, got.size()) << "nothing played after the pause";
  EXPECT_GE(s1 - r, static_cast<std::size_t>(kRate / 4)) << "the pause did not hold";
  EXPECT_GT(MatchLength(got, s1, expected, first.frames), 0u)
      << "after the pause the stream does not go on with the next frame";
  const Followed second = Follow(got, s1, expected, first.frames);
  EXPECT_GE(second.frames, static_cast<std::size_t>(kRate / 2));
  EXPECT_LE(first.gaps + second.gaps, underruns);
  std::size_t last = got.size();
  while (last > 0 && got[last - 1].silent()) --last;
  const long end = Find(got, s1, expected, first.frames + second.frames - 480, 480);
  EXPECT_GE(end, 0);
  EXPECT_EQ(static_cast<std::size_t>(end) + 480, last) << "something else played after the stop";
}

// 24-bit buffers (packed in three bytes) reach an ALSA device as the same samples; the stand-in
// takes them in four bytes (as RtAudio 5 would hand it the packed ones, unchanged).
TEST_F(NoServerAlsa, TwentyFourBitSamplesArriveAsTheSameValues) {
  TAudioOut* out = MakePlayer();
  out->setQuantization(24);
  std::uint32_t next = 1;  // a count through the samples: any change of one shows
  out->setOnFillBuffer([&](std::uint8_t* b, std::int32_t& size) {
    for (std::int32_t i = 0; i + 3 <= size; i += 3, ++next) {
      b[i] = static_cast<std::uint8_t>(next);
      b[i + 1] = static_cast<std::uint8_t>(next >> 8);
      b[i + 2] = static_cast<std::uint8_t>((next >> 16) & 0x7f);
    }
    return true;
  });
  StartLikeTheWindow(out_);
  ASSERT_TRUE(out->DeviceOpen()) << out->LastError().toStdString();
  ASSERT_TRUE(OnFallback());

  // The device may play silence before the first buffer is ready (long under a sanitizer), so
  // the wait is for a second's worth of samples after the first sound, not for a second in all.
  QByteArray raw;
  std::size_t samples = 0, k = 0;
  auto sample = [&](std::size_t i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(raw.constData()) + 4 * i;
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16 |
                                      static_cast<std::uint32_t>(p[3]) << 24);
  };
  auto enoughPlayed = [&] {
    QFile f(alsa_.playedPath());
    if (!f.open(QIODevice::ReadOnly)) return false;
    raw = f.readAll();
    samples = static_cast<std::size_t>(raw.size()) / 4;
    for (k = 0; k < samples && sample(k) == 0;) ++k;
    return k + kRate < samples;
  };
  EXPECT_TRUE(RunUntil(enoughPlayed)) << "too little was played after " << k << " silent samples";
  out->StopNow();
  ASSERT_TRUE(enoughPlayed());
  std::size_t same = 0;
  while (k + same < samples && sample(k + same) == (same + 1) << 8) ++same;
  EXPECT_GE(same, static_cast<std::size_t>(kRate))
      << "sample " << same << " arrived as " << std::hex << sample(k + same);
}

// A device asked for by a name that ALSA does not have plays on the default, and the status line
// says so in the words used for a missing sink; choosing the default ends the message without
// moving the sound, and a choice while playing is followed.
TEST_F(NoServerAlsa, AMissingDevicePlaysOnTheDefaultAndSaysSo) {
  Reference(1);  // tones set: what plays is heard
  TAudioOut* out = MakePlayer();
  PlaybackSupervisor supervisor(&out_, system_, QStringLiteral("hw:NoSuchCard,0"));
  StartLikeTheWindow(out_);
  supervisor.started();
  ASSERT_TRUE(out->DeviceOpen()) << out->LastError().toStdString();
  ASSERT_TRUE(OnFallback());
  EXPECT_EQ(OpenDevice(), "default");
  EXPECT_EQ(supervisor.status(),
            "Device 'hw:NoSuchCard,0' not found \xE2\x80\x94 playing on the default");
  EXPECT_TRUE(RunUntil([&] {
    const std::vector<Frame> got = played();
    return FirstSound(got, 0) < got.size();
  })) << "the default played nothing";

  const HWAVEOUT handle = out->WaveOutHandle();
  supervisor.chooseOutputDevice(QString());
  EXPECT_EQ(supervisor.status(), "No sound server \xE2\x80\x94 playing through ALSA");
  // ALSA's "default" by RtAudio's name is the same device.
  supervisor.chooseOutputDevice(QStringLiteral("default"));
  EXPECT_EQ(supervisor.status(), "No sound server \xE2\x80\x94 playing through ALSA");
  supervisor.chooseOutputDevice(QStringLiteral("nowhere"));
  EXPECT_EQ(supervisor.status(), "Device 'nowhere' not found \xE2\x80\x94 playing on the default");
  EXPECT_EQ(out->WaveOutHandle(), handle) << "the sound was reopened rather than left playing";
  EXPECT_TRUE(out->DeviceOpen());
  EXPECT_EQ(OpenDevice(), "default");

  // The choice holds for the next open too (made once the server is known to be away again:
  // each open without one starts a new attempt, and while it runs, an open goes to the server).
  out->StopNow();
  ASSERT_TRUE(RunUntil([&] { return ServerGone(); }, 5000));
  StartLikeTheWindow(out_);
  supervisor.started();
  ASSERT_TRUE(out->DeviceOpen());
  EXPECT_TRUE(system_->info().onDefaultInstead);
  EXPECT_EQ(supervisor.status(), "Device 'nowhere' not found \xE2\x80\x94 playing on the default");
}

}  // namespace

// The ALSA backend's streams themselves, through the stream contract, on the stand-in card.
namespace {

class AlsaStreamContract : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(alsa_.valid());
    alsa_.apply();
  }
  PrivateAlsa alsa_{IQTONE_ALSA_TEST_PLUGIN};
};

TEST_F(AlsaStreamContract, PullsOnlyWhileStarted) {
  iqtone::audio::AlsaBackend backend;
  contract::PullsOnlyWhileStarted(backend);
}

TEST_F(AlsaStreamContract, RefusesOrReplacesWhatItCannotOpen) {
  iqtone::audio::AlsaBackend backend;
  contract::RefusesOrReplacesWhatItCannotOpen(backend);
}

}  // namespace
