// A widely-linear FIR run on a stereo stream: y = h1 * z + h2 * conj(z), z = right + i left,
// by FFT overlap-save in single precision (FFTW). One forward and one inverse transform per block
// serve both taps at once: conj(z) has the spectrum conj(Z(-f)), so each bin of the output is
// H1 Z(f) + H2 conj(Z(-f)).
//
// Block by block: Process takes any number of frames and gives as many back, exactly hop frames
// later than the taps alone would (the output of a block is ready once its last input is in),
// whatever the sizes of the calls; it carries its state across calls and allocates nothing.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace iqtone::measure {

class WidelyLinearFilter {
 public:
  // hop: frames per transform; 0 picks a transform of about four times the taps, which is the
  // fastest per frame.
  WidelyLinearFilter(const std::vector<std::complex<double>>& h1,
                     const std::vector<std::complex<double>>& h2, std::size_t hop = 0);
  ~WidelyLinearFilter();
  WidelyLinearFilter(const WidelyLinearFilter&) = delete;
  WidelyLinearFilter& operator=(const WidelyLinearFilter&) = delete;

  std::size_t Taps() const { return taps_; }
  std::size_t TransformSize() const { return n_; }
  // The frames the blocks add to the taps' own delay.
  std::size_t BlockLatency() const { return hop_; }

  // frames interleaved (left, right) frames, full scale 1; in may equal out.
  void Process(const float* in, float* out, std::size_t frames);
  // Back to silence in the history and in the frames due out.
  void Reset();

 private:
  void RunBlock();

  std::size_t taps_ = 0;
  std::size_t n_ = 0;
  std::size_t hop_ = 0;
  std::size_t fill_ = 0;                 // input frames of the current block taken so far
  std::complex<float>* time_ = nullptr;  // history, then the block's new input
  std::complex<float>* spectrum_ = nullptr;
  std::complex<float>* mixed_ = nullptr;
  std::complex<float>* result_ = nullptr;     // the last block's output, its last hop frames valid
  std::vector<std::complex<float>> h1_, h2_;  // the taps' spectra, scaled by 1 / n
  void* forward_ = nullptr;
  void* inverse_ = nullptr;
};

}  // namespace iqtone::measure
