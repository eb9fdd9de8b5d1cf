// The stream contract (audio/stream.h), checked on the output streams of one backend as they
// reach a real server or card: the callback runs only between start and pause or close, an open
// refuses what it cannot play, and a device that is not there is refused or replaced as asked.
// Each backend's sound tests run these with the backend made under their own fixture.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "audio/soundbackend.h"
#include "sound_test_support.h"

namespace contract {

using iqtone::audio::AudioStream;
using iqtone::audio::Direction;
using iqtone::audio::Encoding;
using iqtone::audio::StreamConfig;
using iqtone::audio::StreamError;

// Silence, counted.
struct CountingPull : iqtone::audio::StreamCallback {
  std::atomic<std::size_t> frames{0};
  std::size_t pull(std::uint8_t* out, std::size_t n) noexcept override {
    std::memset(out, 0, n * 4);
    frames.fetch_add(n);
    return n;
  }
};

inline StreamConfig Stereo16Output(const char* device = "") {
  StreamConfig c;
  c.direction = Direction::kOutput;
  c.device = device;
  c.format = {48000, 2, Encoding::kS16};
  return c;
}

inline void PullsOnlyWhileStarted(iqtone::audio::SoundBackend& backend) {
  const std::unique_ptr<AudioStream> s = backend.makeStream(Direction::kOutput);
  CountingPull cb;
  ASSERT_TRUE(s->open(Stereo16Output(), &cb, {})) << s->lastError();
  EXPECT_TRUE(s->isOpen());
  CountingPull other;
  EXPECT_FALSE(s->open(Stereo16Output(), &other, {}));
  EXPECT_EQ(s->lastErrorKind(), StreamError::kBusy);
  RunFor(200);
  EXPECT_EQ(cb.frames.load(), 0u) << "pulled before start";
  s->start();
  EXPECT_TRUE(RunUntil([&] { return cb.frames.load() >= 4800; }, 3000)) << "nothing pulled";
  s->pause();
  RunFor(100);  // a pull under way when pause came may still finish
  const std::size_t held = cb.frames.load();
  RunFor(300);
  EXPECT_EQ(cb.frames.load(), held) << "pulled while paused";
  s->start();
  EXPECT_TRUE(RunUntil([&] { return cb.frames.load() >= held + 4800; }, 3000))
      << "nothing pulled after the pause";
  s->close();
  const std::size_t closed = cb.frames.load();
  EXPECT_FALSE(s->isOpen());
  RunFor(200);
  EXPECT_EQ(cb.frames.load(), closed) << "pulled after close";
  EXPECT_EQ(other.frames.load(), 0u);
}

inline void RefusesOrReplacesWhatItCannotOpen(iqtone::audio::SoundBackend& backend) {
  const std::unique_ptr<AudioStream> s = backend.makeStream(Direction::kOutput);
  CountingPull cb;
  StreamConfig three = Stereo16Output();
  three.format.channels = 3;
  EXPECT_FALSE(s->open(three, &cb, {}));
  EXPECT_EQ(s->lastErrorKind(), StreamError::kBadFormat);
  EXPECT_FALSE(s->open(Stereo16Output("iqtone: no such device"), &cb, {}));
  EXPECT_EQ(s->lastErrorKind(), StreamError::kNoDevice) << s->lastError();
  EXPECT_FALSE(s->isOpen());
  StreamConfig instead = Stereo16Output("iqtone: no such device");
  instead.fallBackToDefault = true;
  ASSERT_TRUE(s->open(instead, &cb, {})) << s->lastError();
  s->start();
  EXPECT_TRUE(RunUntil([&] { return s->info().onDefaultInstead; }, 3000))
      << "not said to play on the default";
  EXPECT_TRUE(RunUntil([&] { return cb.frames.load() > 0; }, 3000)) << "the default plays nothing";
  s->close();
}

}  // namespace contract
