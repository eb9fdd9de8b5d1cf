#include "measure/fftplan.h"

#include <fftw3.h>

#include <stdexcept>

namespace iqtone::measure {

namespace {

// FFTW's complex type is two doubles, laid out as std::complex<double>.
fftw_complex* Raw(std::complex<double>* p) { return reinterpret_cast<fftw_complex*>(p); }

}  // namespace

std::mutex& FftwPlannerMutex() {
  static std::mutex m;
  return m;
}

FftPlan::FftPlan(std::size_t n, std::size_t pairs) : n_(n), pairs_(pairs) {
  if (pairs == 0 || pairs > kMaxPairs) throw std::invalid_argument("FftPlan: pairs");
  const std::lock_guard<std::mutex> lock(FftwPlannerMutex());
  for (std::size_t k = 0; k < pairs_; ++k) {
    in_[k] = reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(n));
    out_[k] = reinterpret_cast<std::complex<double>*>(fftw_alloc_complex(n));
  }
  plan_ =
      fftw_plan_dft_1d(static_cast<int>(n), Raw(in_[0]), Raw(out_[0]), FFTW_FORWARD, FFTW_ESTIMATE);
}

FftPlan::~FftPlan() {
  const std::lock_guard<std::mutex> lock(FftwPlannerMutex());
  fftw_destroy_plan(static_cast<fftw_plan>(plan_));
  for (std::size_t k = 0; k < pairs_; ++k) {
    fftw_free(in_[k]);
    fftw_free(out_[k]);
  }
}

void FftPlan::Execute(std::size_t pair) {
  // Every pair comes from the same allocator, so each has the alignment the plan was made for.
  fftw_execute_dft(static_cast<fftw_plan>(plan_), Raw(in_[pair]), Raw(out_[pair]));
}

}  // namespace iqtone::measure
