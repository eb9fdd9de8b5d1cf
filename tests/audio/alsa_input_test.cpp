// Recording through ALSA while no sound server can be reached (see private_alsa.h): the stand-in
// card records a count of its frames by the clock, so every frame that arrives says which one it
// is, and a frame lost, repeated or changed on the way shows.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/alsa/rtaudioinputstream.h"
#include "private_alsa.h"
#include "sound_test_support.h"
#include "stream_events.h"

namespace {

using iqtone::audio::Direction;
using iqtone::audio::Encoding;
using iqtone::audio::StreamConfig;
using iqtone::audio::StreamEvent;
using iqtone::audio::StreamEventKind;

// The stand-in's count at frame n, as its two channels carry it in 16-bit steps.
std::int64_t CountOf(std::int32_t left, std::int32_t right) {
  return static_cast<std::int64_t>(right) * 32768 + left;
}

// One sample in 16-bit steps, from its bytes in encoding; exact for the stand-in's values.
std::int32_t StepsOf(const std::uint8_t* p, Encoding encoding) {
  switch (encoding) {
    case Encoding::kS16:
      return static_cast<std::int16_t>(p[0] | p[1] << 8);
    case Encoding::kS24:
      return static_cast<std::int32_t>(
                 static_cast<std::uint32_t>(p[0] << 8 | p[1] << 16 | p[2] << 24)) >>
             16;
    case Encoding::kS32:
      return static_cast<std::int32_t>(
                 static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24)) >>
             16;
    case Encoding::kF32: {
      float f = 0;
      std::memcpy(&f, p, sizeof f);
      return static_cast<std::int32_t>(f * 32768.0f);
    }
    case Encoding::kU8:
      break;
  }
  return 0;
}

// What the stream pushed, as the count each frame carries, with the losses said before each
// push. The push only copies (a slow one would make the card overrun); the counts are read out
// afterwards. The test's own callback may lock and allocate.
class Counts : public iqtone::audio::StreamCallback {
 public:
  explicit Counts(Encoding encoding)
      : encoding_(encoding),
        frameBytes_(2 * static_cast<std::size_t>(iqtone::audio::BytesPerSample(encoding))) {
    bytes_.reserve(8 << 20);
  }
  void push(const std::uint8_t* in, std::size_t frames,
            std::uint64_t lostBefore) noexcept override {
    std::lock_guard lock(mutex_);
    if (lostBefore > 0) said_.push_back({frames_, lostBefore});
    bytes_.append(reinterpret_cast<const char*>(in), static_cast<qsizetype>(frames * frameBytes_));
    frames_ += frames;
    if (stallMs > 0 && frames_ >= stallAfter) {
      // The owner's side too slow for once: the card overruns meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
      stallMs = 0;
    }
  }
  std::vector<std::int64_t> counts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> out(frames_);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes_.constData());
    for (std::size_t i = 0; i < frames_; ++i) {
      const std::uint8_t* f = p + i * frameBytes_;
      out[i] = CountOf(StepsOf(f, encoding_), StepsOf(f + frameBytes_ / 2, encoding_));
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  struct Said {
    std::size_t at;  // the first frame after the loss
    std::uint64_t frames;
  };
  std::vector<Said> said() const {
    std::lock_guard lock(mutex_);
    return said_;
  }
  int stallMs = 0;
  std::size_t stallAfter = 0;

 private:
  Encoding encoding_;
  std::size_t frameBytes_;
  mutable std::mutex mutex_;
  QByteArray bytes_;
  std::size_t frames_ = 0;
  std::vector<Said> said_;
};

StreamConfig Input(std::int32_t rate, Encoding encoding, const std::string& device = {}) {
  StreamConfig c;
  c.direction = Direction::kInput;
  c.device = device;
  c.format = {rate, 2, encoding};
  return c;
}

// Where the count does not go on by one: the places i with counts[i] != counts[i-1] + 1.
std::vector<std::size_t> Breaks(const std::vector<std::int64_t>& counts) {
  std::vector<std::size_t> at;
  for (std::size_t i = 1; i < counts.size(); ++i) {
    if (counts[i] != counts[i - 1] + 1) at.push_back(i);
  }
  return at;
}

class AlsaInput : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(alsa_.valid());
    alsa_.apply();
  }
  PrivateAlsa alsa_{IQTONE_ALSA_TEST_PLUGIN};
};

// Every format, over the rates: each frame arrives once, in order, with its value unchanged.
TEST_F(AlsaInput, RecordsEveryFrameInOrderAtEveryFormatAndRate) {
  struct Case {
    std::int32_t rate;
    Encoding encoding;
  };
  const std::vector<Case> cases = {{8000, Encoding::kS16},   {44100, Encoding::kS24},
                                   {48000, Encoding::kS32},  {96000, Encoding::kF32},
                                   {192000, Encoding::kS24}, {384000, Encoding::kS16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, encoding " +
                 std::to_string(static_cast<int>(c.encoding)));
    RtAudioInputStream stream;
    Counts counts(c.encoding);
    Events events;
    ASSERT_TRUE(stream.open(Input(c.rate, c.encoding), &counts, events.handler()))
        << stream.lastError();
    EXPECT_TRUE(stream.info().onFallback);
    EXPECT_EQ(stream.openDeviceName(), "default");
    stream.start();
    const auto second = static_cast<std::size_t>(c.rate);
    EXPECT_TRUE(RunUntil([&] { return counts.size() >= second; })) << counts.size();
    stream.close();
    const std::vector<std::int64_t> got = counts.counts();
    ASSERT_GE(got.size(), second);
    const std::vector<std::size_t> breaks = Breaks(got);
    EXPECT_TRUE(breaks.empty()) << breaks.size() << " breaks, the first at frame " << breaks[0]
                                << ": " << got[breaks[0] - 1] << " then " << got[breaks[0]];
    // From the card's first frame on (the stream is started before its first period is in),
    // and not after what RtAudio's buffer held before its first read (zeros: a count of 0 that
    // would show as a break above).
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(stream.info().framesLost, 0u);
    EXPECT_EQ(events.frames(StreamEventKind::kDiscontinuity), 0u);
    // It said once that it records, before anything else.
    ASSERT_FALSE(events.seen.empty());
    EXPECT_EQ(events.seen.front().kind, StreamEventKind::kRunning);
    EXPECT_EQ(
        std::count_if(events.seen.begin(), events.seen.end(),
                      [](const StreamEvent& e) { return e.kind == StreamEventKind::kRunning; }),
        1);
  }
}

// The owner's side stalls once, longer than the card holds: the card overruns, the frames it
// lost are said before the first one after them, as many as the count skips (to within the
// time the system takes to wake a thread), and nothing is repeated.
TEST_F(AlsaInput, AnOverrunIsSaidAsTheFramesTheCountSkips) {
  constexpr std::int32_t kRate = 48000;
  RtAudioInputStream stream;
  Counts counts(Encoding::kS16);
  counts.stallAfter = kRate / 2;
  counts.stallMs = 700;
  Events events;
  ASSERT_TRUE(stream.open(Input(kRate, Encoding::kS16), &counts, events.handler()))
      << stream.lastError();
  stream.start();
  EXPECT_TRUE(RunUntil([&] { return counts.size() >= 3 * kRate / 2; })) << counts.size();
  ASSERT_TRUE(RunUntil([&] { return events.frames(StreamEventKind::kDiscontinuity) > 0; }, 2000));
  stream.close();
  const std::vector<std::int64_t> got = counts.counts();
  const std::vector<std::size_t> breaks = Breaks(got);
  ASSERT_EQ(breaks.size(), 1u) << "the count should skip once";
  const std::size_t at = breaks[0];
  ASSERT_GT(got[at], got[at - 1]) << "frames came again after the overrun";
  const auto skipped = static_cast<std::uint64_t>(got[at] - got[at - 1] - 1);
  const std::vector<Counts::Said> said = counts.said();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].at, at) << "the loss is said before another frame";
  std::printf("skipped %llu frames, said %llu\n", static_cast<unsigned long long>(skipped),
              static_cast<unsigned long long>(said[0].frames));
  // The card held 0.2 s of the 0.7 s stall.
  EXPECT_GT(skipped, static_cast<std::uint64_t>(kRate / 5));
  EXPECT_NEAR(static_cast<double>(said[0].frames), static_cast<double>(skipped), kRate * 0.02);
  EXPECT_EQ(stream.info().framesLost, said[0].frames);
  EXPECT_EQ(events.frames(StreamEventKind::kDiscontinuity), said[0].frames);
}

// A card that stops answering (unplugged) ends the recording as the device's loss, once; a
// device that is not there is refused at the open.
TEST(AlsaInputDevice, EndsWhenTheCardGoesAndRefusesOneThatIsNotThere) {
  QTemporaryDir dir;
  const QString gone = dir.filePath(QStringLiteral("unplugged"));
  PrivateAlsa alsa(IQTONE_ALSA_TEST_PLUGIN, "gone \"" + gone.toUtf8() + "\"");
  ASSERT_TRUE(alsa.valid());
  alsa.apply();
  RtAudioInputStream stream;
  Counts counts(Encoding::kS16);
  Events events;
  EXPECT_FALSE(
      stream.open(Input(48000, Encoding::kS16, "hw:NoSuchCard,0"), &counts, events.handler()));
  EXPECT_EQ(stream.lastErrorKind(), iqtone::audio::StreamError::kNoDevice);
  EXPECT_FALSE(stream.isOpen());

  ASSERT_TRUE(stream.open(Input(48000, Encoding::kS16), &counts, events.handler()))
      << stream.lastError();
  stream.start();
  ASSERT_TRUE(RunUntil([&] { return counts.size() >= 4800; })) << "nothing recorded";
  QFile unplug(gone);
  ASSERT_TRUE(unplug.open(QIODevice::WriteOnly));
  unplug.close();
  EXPECT_TRUE(RunUntil([&] { return events.find(StreamEventKind::kDeviceGone) != nullptr; }, 5000));
  EXPECT_FALSE(stream.isOpen());
  const std::size_t frames = counts.size();
  RunFor(300);
  EXPECT_EQ(counts.size(), frames) << "pushed after the end";
  int ends = 0;
  for (const StreamEvent& e : events.seen) ends += e.kind == StreamEventKind::kDeviceGone;
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(Breaks(counts.counts()).empty());
  stream.close();
}

}  // namespace
