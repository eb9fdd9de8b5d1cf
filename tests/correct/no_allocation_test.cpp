// A live corrector runs the filter on the audio thread: Process must not allocate, whatever the
// sizes of the blocks. Every operator new made while it runs is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <cstdlib>
#include <new>
#include <vector>

#include "measure/widelylinear.h"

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

TEST(WidelyLinearFilterLive, ProcessAllocatesNothing) {
  std::vector<std::complex<double>> h1(301, {0.001, 0.0}), h2(301, {0.0, 0.001});
  iqtone::measure::WidelyLinearFilter run(h1, h2, 480);
  std::vector<float> in(2 * 4096, 0.25f), out(in.size());
  // The counter itself must work, or the check below proves nothing.
  counting = true;
  delete new int(1);
  counting = false;
  ASSERT_EQ(allocations.exchange(0), 1);
  counting = true;
  for (std::size_t frames : {480u, 1u, 479u, 4096u, 0u, 1000u, 960u}) {
    run.Process(in.data(), out.data(), frames);
  }
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
