// The live calibration's loop on the rule every opener keeps, a server, else the card: on a card
// (a scripted one, the test relaying what it plays back into what it records; and ALSA's, on the
// stand-in card of the ALSA tests), the recording begins before anything is played, and what
// comes back is taken in frame by frame.
#include <gtest/gtest.h>

#include <QTimer>
#include <complex>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "audio/scripted/scriptedbackend.h"
#include "audio/soundsystem.h"
#include "loopcal/liveloop.h"
#include "private_alsa.h"

namespace {

using iqtone::audio::DeviceInfo;
using iqtone::audio::Direction;
using iqtone::audio::ScriptedBackend;
using iqtone::audio::SoundBackend;
using iqtone::calibrate::LiveLoop;
using iqtone::dsp::SampleFormat;

constexpr std::size_t kFrameBytes = 8;  // float stereo

class QuietObserver : public iqtone::calibrate::LiveObserver {};

// Every program's sound system while it lives: a server that was never reached and, when
// withCard, the card it falls back to (48000 Hz, one output and one input).
class CardOnly {
 public:
  explicit CardOnly(bool withCard) {
    std::vector<std::unique_ptr<SoundBackend>> list;
    list.push_back(std::make_unique<ScriptedBackend>("server", SoundBackend::Role::kServer,
                                                     SoundBackend::State::kGone));
    if (withCard) {
      auto card = std::make_unique<ScriptedBackend>("card", SoundBackend::Role::kFallback);
      card_ = card.get();
      DeviceInfo out;
      out.name = "card.out";
      out.rate = 48000;
      card_->setDevices(Direction::kOutput, {out});
      DeviceInfo in;
      in.name = "card.in";
      in.rate = 48000;
      card_->setDevices(Direction::kInput, {in});
      list.push_back(std::move(card));
    }
    iqtone::audio::SetSoundSystemFactory([system = std::make_shared<iqtone::audio::SoundSystem>(
                                              std::move(list))] { return system; });
  }
  ~CardOnly() { iqtone::audio::SetSoundSystemFactory({}); }
  ScriptedBackend* card() const { return card_; }

 private:
  ScriptedBackend* card_ = nullptr;
};

// The card's clock, every 5 ms: it records 240 frames, the output's frames `delay` frames late
// once the output plays, silence before.
class Relay {
 public:
  Relay(ScriptedBackend& card, std::size_t delay) : card_(card), line_(delay * kFrameBytes, 0) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start(5);
  }
  std::size_t recordedBeforeOutput() const { return recordedBeforeOutput_; }
  // Frames recorded before the output's first frame went into the line.
  std::size_t outputOffset() const { return outputOffset_; }

 private:
  void tick() {
    constexpr std::size_t kFrames = 240;
    ScriptedStream* in = card_.newestStream(Direction::kInput);
    ScriptedStream* out = card_.newestStream(Direction::kOutput);
    std::vector<std::uint8_t> frames(kFrames * kFrameBytes, 0);
    if (out != nullptr && out->state()->running) {
      const std::size_t before = out->state()->played.size();
      if (!outputStarted_) {
        outputStarted_ = true;
        outputOffset_ = recorded_;
      }
      const std::size_t got = out->play(kFrames);
      EXPECT_EQ(got, kFrames);  // the loop's player never runs dry
      std::memcpy(frames.data(), out->state()->played.data() + before, got * kFrameBytes);
    }
    line_.insert(line_.end(), frames.begin(), frames.end());
    std::vector<std::uint8_t> heard(line_.begin(), line_.begin() + kFrames * kFrameBytes);
    line_.erase(line_.begin(), line_.begin() + kFrames * kFrameBytes);
    if (in != nullptr && in->record(heard.data(), kFrames)) {
      recorded_ += kFrames;
      if (!outputStarted_) recordedBeforeOutput_ += kFrames;
    }
  }

  ScriptedBackend& card_;
  QTimer timer_;
  std::deque<std::uint8_t> line_;
  std::size_t recorded_ = 0;
  std::size_t recordedBeforeOutput_ = 0;
  std::size_t outputOffset_ = 0;
  bool outputStarted_ = false;
};

// Float stereo frames that all differ.
std::vector<std::uint8_t> Clip(std::size_t frames) {
  std::vector<float> samples(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[2 * i] = static_cast<float>(i % 997) / 997.0f - 0.5f;
    samples[2 * i + 1] = 0.25f - static_cast<float>(i % 211) / 422.0f;
  }
  std::vector<std::uint8_t> bytes(frames * kFrameBytes);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

TEST(LiveLoopOnACard, RecordsBeforeItPlaysAndTakesTheLoopBackFrameForFrame) {
  CardOnly sound(true);
  QuietObserver observer;
  LiveLoop loop(observer);
  std::string error;
  ASSERT_TRUE(loop.Connect("default", "card.in", 0, error)) << error;
  EXPECT_EQ(loop.Rate(), 48000);  // the input's own
  constexpr std::size_t kDelay = 1234;
  Relay relay(*sound.card(), kDelay);
  ASSERT_TRUE(loop.Start(SampleFormat::kF32, error)) << error;
  // The output opened only once the recording had said it records.
  EXPECT_GT(relay.recordedBeforeOutput(), 0u);
  ScriptedStream* in = sound.card()->newestStream(Direction::kInput);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->state()->config.device, "card.in");
  EXPECT_EQ(in->state()->config.format.rate, 48000);

  const std::vector<std::uint8_t> clip = Clip(4800);
  loop.Play(clip);
  const std::size_t clipFrames = clip.size() / kFrameBytes;
  const auto back = [&] {
    return loop.Playing().Finished() &&
           loop.Recorded().iq.size() >=
               relay.outputOffset() + loop.Playing().ClipStart() + kDelay + clipFrames;
  };
  ASSERT_TRUE(loop.RunUntil(back, 5000, error)) << error;
  const std::size_t at = relay.outputOffset() + loop.Playing().ClipStart() + kDelay;
  const auto* samples = reinterpret_cast<const float*>(clip.data());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < clipFrames; ++i) {
    const std::complex<float> expected(samples[2 * i + 1], samples[2 * i]);  // right + j left
    wrong += loop.Recorded().iq[at + i] != expected;
  }
  EXPECT_EQ(wrong, 0u) << "of " << clipFrames << " frames";
  EXPECT_EQ(loop.Recorded().iq[at - 1], std::complex<float>(0, 0));  // silence before the clip
  EXPECT_EQ(loop.FramesLost(), 0u);
  loop.Close();
}

TEST(LiveLoopOnACard, NeitherAServerNorACardIsOneLine) {
  CardOnly sound(false);
  QuietObserver observer;
  LiveLoop loop(observer);
  std::string error;
  EXPECT_FALSE(loop.Connect("default", "default", 48000, error));
  EXPECT_EQ(error,
            "neither a sound server (PulseAudio or PipeWire) nor a sound card (ALSA) could be "
            "reached");
}

// ALSA's own input stream says that it records: the loop starts on the stand-in card, no server
// there, and takes in every frame the card records, in order.
TEST(LiveLoopOnAlsa, StartsOnTheCardAndTakesInEveryFrame) {
  PrivateAlsa alsa(IQTONE_ALSA_TEST_PLUGIN);
  ASSERT_TRUE(alsa.valid());
  alsa.apply();
  QuietObserver observer;
  LiveLoop loop(observer);
  std::string error;
  ASSERT_TRUE(loop.Connect("default", "default", 48000, error)) << error;
  ASSERT_TRUE(loop.Start(SampleFormat::kS16, error)) << error;
  ASSERT_TRUE(loop.RunUntil([&] { return loop.Recorded().iq.size() >= 9600; }, 5000, error))
      << error;
  loop.Close();
  // The stand-in records the count of its frames: left the low 15 bits, right the rest.
  const auto countOf = [](std::complex<float> v) {
    return static_cast<std::int64_t>(v.real() * 32768.0f) * 32768 +
           static_cast<std::int64_t>(v.imag() * 32768.0f);
  };
  const auto& iq = loop.Recorded().iq;
  std::size_t breaks = 0;
  for (std::size_t i = 1; i < iq.size(); ++i) breaks += countOf(iq[i]) != countOf(iq[i - 1]) + 1;
  EXPECT_EQ(breaks, 0u) << "in " << iq.size() << " frames";
  EXPECT_EQ(loop.FramesLost(), 0u);
}

}  // namespace
