// The native devices' data callbacks run on the sound thread while the sound plays or records:
// they must not allocate (an allocation can wait on the allocator's lock, which any other thread
// may hold). Every malloc family call made on that thread while a callback runs is counted: for
// the native streams, libpulse's own work inside the callback (pa_stream_begin_write and
// pa_stream_write, pa_stream_peek and pa_stream_drop) included.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "audio/AudioIO.h"
#include "audio/callbackobserver.h"
#include "audio/pulse/pulseinputstream.h"
#include "audio/waveoutadapter.h"
#include "sound_test_support.h"

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {
thread_local bool insideCallback = false;
std::atomic<long> allocations{0};
std::atomic<long> callbacks{0};

void Count() {
  if (insideCallback) allocations.fetch_add(1, std::memory_order_relaxed);
}

void Observe(bool entering) {
  insideCallback = entering;
  if (entering) callbacks.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  Count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  Count();
  return __libc_realloc(p, n);
}
int posix_memalign(void** p, std::size_t align, std::size_t n) {
  Count();
  *p = __libc_memalign(align, n);
  return *p != nullptr ? 0 : 12;  // ENOMEM
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  Count();
  return __libc_memalign(align, n);
}
}

namespace {

// The counter itself must see an allocation made inside a "callback", or its zero means nothing.
void CheckTheCounter() {
  Observe(true);
  std::unique_ptr<int> probe(new int(1));
  Observe(false);
  ASSERT_EQ(allocations.exchange(0), 1);
  callbacks = 0;
}

struct DeviceCase {
  const char* name;
  std::function<std::unique_ptr<WaveOutDevice>()> make;
  int bits;
};
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }

class CallbackAllocations : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(CallbackAllocations, AllocatesNothingWhilePlayingPausingAndStopping) {
  ASSERT_NO_FATAL_FAILURE(CheckTheCounter());

  iqtone::audio::SetStreamCallbackObserver(&Observe);
  TAudioOut* out = new TAudioOut(nullptr);
  out->setDevice(GetParam().make());
  out->setQuantization(static_cast<std::uint16_t>(GetParam().bits));
  out->setBufferSize(22000);
  out->setFrameRate(48000);
  out->setStereo(true);
  std::uint8_t value = 0;
  out->setOnFillBuffer([&](std::uint8_t* b, std::int32_t& s) {
    for (std::int32_t i = 0; i < s; ++i) b[i] = value++;
    return true;
  });
  out->setPaused(true);
  ASSERT_TRUE(out->Start(&out)) << out->LastError().toStdString();
  out->setPaused(false);
  // A fresh stream can wait a while before the server takes its first data (an idle null sink
  // runs far ahead of real time); what counts is a good stretch of steady playing.
  EXPECT_TRUE(RunUntil([] { return callbacks.load() >= 15; }))
      << "the stream did not get going: " << callbacks.load() << " callbacks";
  out->setPaused(true);
  RunFor(200);
  const long beforeResume = callbacks.load();
  out->setPaused(false);
  EXPECT_TRUE(RunUntil([&] { return callbacks.load() >= beforeResume + 10; }))
      << "the stream did not go on after the pause";
  out->StopNow();
  RunFor(100);
  iqtone::audio::SetStreamCallbackObserver(nullptr);
  delete out;

  EXPECT_GT(callbacks.load(), 5) << "the callback hardly ran: nothing was shown";
  EXPECT_EQ(allocations.load(), 0) << "allocations inside " << callbacks.load() << " callbacks";
}

// Counts what it is given and nothing else.
struct FrameCount : iqtone::audio::StreamCallback {
  std::atomic<std::uint64_t> frames{0};
  void push(const std::uint8_t*, std::size_t n, std::uint64_t) noexcept override {
    frames.fetch_add(n, std::memory_order_relaxed);
  }
};

TEST(PulseCallback, AllocatesNothingWhileRecordingPausingAndResuming) {
  ASSERT_NO_FATAL_FAILURE(CheckTheCounter());
  PulseInputStream::SetCallbackObserver(&Observe);
  PulseInputStream stream;
  FrameCount count;
  iqtone::audio::StreamConfig config;
  config.direction = iqtone::audio::Direction::kInput;
  config.device = "iqtest.monitor";
  config.format = {192000, 2, iqtone::audio::Encoding::kS24};  // a resampled rate, an odd size
  ASSERT_TRUE(stream.open(config, &count, [](const iqtone::audio::StreamEvent&) {}))
      << stream.lastError();
  stream.start();
  EXPECT_TRUE(RunUntil([] { return callbacks.load() >= 15; }))
      << "the recording did not get going: " << callbacks.load() << " callbacks";
  stream.pause();
  RunFor(200);
  const long beforeResume = callbacks.load();
  stream.start();
  EXPECT_TRUE(RunUntil([&] { return callbacks.load() >= beforeResume + 10; }))
      << "the recording did not go on after the pause";
  stream.close();
  PulseInputStream::SetCallbackObserver(nullptr);

  EXPECT_GT(count.frames.load(), 0u) << "nothing was recorded";
  EXPECT_EQ(allocations.load(), 0) << "allocations inside " << callbacks.load() << " callbacks";
}

// The native stream as the program plays, at 16 bits and at the 8 bits the server is given as
// they are.
std::unique_ptr<WaveOutDevice> NativeDevice() { return std::make_unique<WaveOutAdapter>(); }

INSTANTIATE_TEST_SUITE_P(Streams, CallbackAllocations,
                         ::testing::Values(DeviceCase{"Native", NativeDevice, 16},
                                           DeviceCase{"Native8", NativeDevice, 8}),
                         [](const ::testing::TestParamInfo<DeviceCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
