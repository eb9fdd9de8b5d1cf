// Demodulation of chosen frequencies over a whole block: the windowed sum at each frequency (and
// the sum weighted once more by the time from the block's centre, which locates the component),
// all taken in one pass over the samples.
#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <vector>

#include "measure/framesource.h"

namespace iqtone::measure {

// A frequency to demodulate at over the whole block.
struct Probe {
  double omega = 0;    // radians per sample, in [-pi, pi)
  bool slope = false;  // also the u-weighted sum, to locate the component
  std::complex<double> y;
  std::complex<double> yu;
  std::vector<double> tableRe;
  std::vector<double> tableIm;
};

class Demodulator {
 public:
  Demodulator();

  void Clear() { probes_.clear(); }
  // Adds a probe at omega (any value; wrapped into [-pi, pi)) and returns its index.
  std::size_t Add(double omega, bool slope);
  const std::vector<Probe>& Probes() const { return probes_; }

  // Fills every probe's sums over the n samples of iq, with the analysis window over all n.
  void Run(const std::complex<float>* iq, std::size_t n);
  // Each piece of frames as the run reads it, in order, for what else wants to see them all.
  using FrameSink = std::function<void(const std::complex<float>*, std::size_t)>;
  // The same over every frame of the source, a piece at a time, each piece also handed to sink.
  void Run(const FrameSource& source, const FrameSink& sink);

 private:
  void Reset(std::size_t n);
  // The sums over one chunk: len frames from start of a block of n.
  void RunChunk(const std::complex<float>* z, std::size_t start, std::size_t len, std::size_t n);
  void WindowChunk(const std::complex<float>* z, std::size_t len, double ar, double ai);

  std::vector<double> ramp_;
  std::vector<double> wr_;
  std::vector<double> wi_;
  std::vector<double> unitRe_;
  std::vector<double> unitIm_;
  std::size_t unitFor_ = 0;  // the block length unitRe_ and unitIm_ were made for
  std::vector<Probe> probes_;
};

// Radians per sample into [-pi, pi).
double WrapOmega(double omega);

}  // namespace iqtone::measure
