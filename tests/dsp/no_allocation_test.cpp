// The fill routine runs on the playback path and must not allocate: count every operator new
// made while it runs.
#include <atomic>
#include <cstdlib>
#include <new>

#include "dsp_test_support.h"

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

}  // namespace
