// Fractional-delay filters: two 101-tap Hann-windowed sinc low-passes, one per channel.
// Design (HannWindow, DesignDelayFilter, DesignFilterPair) is kept apart from running (FirStep).
#pragma once

#include <cmath>
#include <cstdint>

#include "dsp/filter_size.h"

// Process-wide filter state, zero at start: the filters of the process's one classic stream
// (iqtone::dsp::ProcessSynth() in dsp/synth.h), under the names the window and the fill contract
// use. Index 1 is the left channel, 2 the right.
// A delay line of an n-tap filter keeps its last n inputs in elements 0..n-1 and its write
// position, as an integral double, in element n.
extern double (&coef1)[kFilterCapacity];
extern double (&coef2)[kFilterCapacity];
extern double (&dline1)[kFilterCapacity];
extern double (&dline2)[kFilterCapacity];
extern std::int32_t& rdpos;  // read index shared by every evaluation, set afresh by each

// Rounds to the nearest integer, halves to the even neighbour, whatever the floating-point
// rounding mode of the thread is (a library or driver may leave it changed).
inline double RoundHalfEven(double v) {
  // From 2^52 up every double is integral; NaN and infinities pass unchanged as well.
  if (!(std::fabs(v) < 4503599627370496.0)) return v;
  const auto t = static_cast<std::int64_t>(v);     // truncates, independent of the mode
  const double frac = v - static_cast<double>(t);  // exact
  std::int64_t r = t;
  if (frac > 0.5 || (frac == 0.5 && (t & 1) != 0)) {
    ++r;
  } else if (frac < -0.5 || (frac == -0.5 && (t & 1) != 0)) {
    --r;
  }
  return static_cast<double>(r);
}

void HannWindow(std::int32_t n, double* h);
// delay in units of 0.1 us; fs and fc in Hz.
void DesignDelayFilter(std::int32_t n, std::int32_t fs, std::int32_t fc, std::int32_t delay,
                       double* h);
void DesignFilterPair(std::int32_t delay, std::int32_t fs, double* hLeft, double* hRight);
// Feeds x into line and returns the n-tap output rounded half to even, as a double, using the
// process-wide read index.
double FirStep(const double* h, double* line, std::int32_t n, double x);
// The same with a stream's own read index.
double FirStep(const double* h, double* line, std::int32_t n, double x, std::int32_t& readIndex);
