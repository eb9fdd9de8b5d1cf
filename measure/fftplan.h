// One complex FFT length planned once through FFTW, with its aligned work arrays: the only
// place in the program that makes and destroys FFTW plans.
#pragma once

#include <complex>
#include <cstddef>
#include <mutex>

namespace iqtone::measure {

// FFTW's planner is not reentrant: every plan is made and destroyed under this lock, so
// displays and analyses on different threads can each keep their own.
std::mutex& FftwPlannerMutex();

class FftPlan {
 public:
  // A forward transform of n points, with pairs of input and output arrays to run it on.
  explicit FftPlan(std::size_t n, std::size_t pairs = 1);
  ~FftPlan();
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;

  std::size_t Size() const { return n_; }
  std::complex<double>* In(std::size_t pair = 0) const { return in_[pair]; }
  const std::complex<double>* Out(std::size_t pair = 0) const { return out_[pair]; }
  // Out(pair) = the unnormalised DFT of In(pair), bin 0 first.
  void Execute(std::size_t pair = 0);

 private:
  static constexpr std::size_t kMaxPairs = 2;
  std::size_t n_;
  std::size_t pairs_;
  std::complex<double>* in_[kMaxPairs] = {};
  std::complex<double>* out_[kMaxPairs] = {};
  void* plan_ = nullptr;
};

}  // namespace iqtone::measure
