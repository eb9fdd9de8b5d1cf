// The fill routine runs on the playback path and must not allocate: count every operator new
// made while it runs.
#include <atomic>
#include <cstdlib>
#include <new>

#include "dsp/framering.h"
#include "dsp/precise.h"
#include "dsp_test_support.h"
#include "engine/benchstream.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* Allocate(std::size_t n) {
  if (counting.load()) allocations.fetch_add(1);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using NoAllocation = dsptest::SignalChainTest;

TEST_F(NoAllocation, FillingSlotsAllocatesNothing) {
  DesignFilterPair(-150, 48000, coef1, coef2);
  toneState.freq1 = 1000;
  toneState.ampl1 = 100;
  toneState.freq2 = -24000;
  toneState.ampl2 = 100;
  std::vector<std::uint8_t> slot(dsptest::kSlotBytes);
  // The counter itself must work, or the check below proves nothing.
  counting = true;
  delete new int(1);
  counting = false;
  ASSERT_EQ(allocations.exchange(0), 1);

  counting = true;
  for (std::int32_t size : {dsptest::kSlotBytes, 4, 0, -4, 7, dsptest::kSlotBytes}) {
    FillTwoToneBuffer(slot.data(), size);
  }
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
}

// The precise fill, with every format, dither and a ramp under way, and setting changes that
// keep rate and format (those a playing stream gets), allocate nothing either.
TEST(NoAllocationPrecise, FillAndUpdateAllocateNothing) {
  for (auto f : {iqtone::dsp::SampleFormat::kS16, iqtone::dsp::SampleFormat::kS24,
                 iqtone::dsp::SampleFormat::kS32, iqtone::dsp::SampleFormat::kF32}) {
    iqtone::dsp::PreciseSettings s;
    s.rate = 192000;
    s.format = f;
    s.tone1.freqHz = 1000.5;
    s.tone1.levelDbfs = -3.0;
    s.tone2.freqHz = -50000.0;
    s.tone2.levelDbfs = -2.0;
    s.dither = true;
    iqtone::dsp::PreciseSynth synth(s);
    std::vector<std::uint8_t> slot(5500 * 8);
    allocations = 0;
    counting = true;
    synth.Fill(slot.data(), 5500);
    s.tone1.freqHz = -777.25;
    s.tone2.levelDbfs = -30.0;
    s.delayUs = 12.5;
    s.swap = true;
    synth.Update(s);
    synth.Fill(slot.data(), 5500);
    synth.Fill(slot.data(), 0);
    synth.TakeClippedSamples();
    counting = false;
    EXPECT_EQ(allocations.load(), 0);
  }
}

// A correction that says when it is freed, and where.
class WatchedCorrection : public iqtone::dsp::RightChannelCorrection {
 public:
  explicit WatchedCorrection(bool* freed) : freed_(freed) {}
  ~WatchedCorrection() override { *freed_ = true; }
  std::complex<double> At(double freqHz) const override { return {1.0, freqHz * 1e-9}; }

 private:
  bool* freed_;
};

// The bench's stream as the device pulls it: taking new settings (a multitone, a correction
// replaced) in the pull, the fades and the tap allocate and free nothing there; the correction
// replaced is freed by the side that publishes, at its next publish.
TEST(NoAllocationBench, PullTakingSettingsAllocatesAndFreesNothing) {
  using iqtone::dsp::PreciseSettings;
  iqtone::dsp::FrameRing tap(1 << 16, 8);
  tap.Restart(6);
  iqtone::engine::BenchStream bench(&tap);
  PreciseSettings s;
  s.rate = 96000;
  s.format = iqtone::dsp::SampleFormat::kS24;
  s.tone1 = {true, 700.0, -7.0};
  s.tone2 = {true, 1900.0, -7.0};
  bool firstFreed = false;
  s.correction = std::make_shared<WatchedCorrection>(&firstFreed);
  bench.Prime(s);
  std::vector<std::uint8_t> out(4096 * 6);
  bench.takeOver(false);
  bench.pull(out.data(), 4096);
  for (int i = 0; i < 40; ++i) s.moreTones.push_back({true, 3000.0 + 100 * i, -40.0});
  bool secondFreed = false;
  s.correction = std::make_shared<WatchedCorrection>(&secondFreed);
  bench.Publish(s);
  s.correction.reset();
  s.moreTones.clear();

  allocations = 0;
  counting = true;
  bench.pull(out.data(), 4096);  // takes the multitone and the new correction, ramping
  bench.pull(out.data(), 100);
  bench.handBack();
  bench.pull(out.data(), 4096);
  bench.TakeClippedSamples();
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
  EXPECT_TRUE(bench.done());
  EXPECT_FALSE(firstFreed) << "the correction replaced was freed in the pull";
  // The slots that hold it go back to the publishing side through the next take, and are
  // overwritten there.
  bench.Publish(s);
  bench.pull(out.data(), 100);
  EXPECT_FALSE(firstFreed);
  bench.Publish(s);
  bench.Publish(s);
  EXPECT_TRUE(firstFreed);
  EXPECT_FALSE(secondFreed) << "still in the slot the pull took it from";
  EXPECT_EQ(tap.Written(), 3u * 4096 + 2 * 100);
}

}  // namespace
