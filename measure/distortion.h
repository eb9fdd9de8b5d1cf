// The figures of distortion and noise an audio analyzer quotes, from the averaged spectrum and
// the demodulated components: THD and THD+N of one tone, SINAD and SNR, the crest factor, and
// for a multitone on a common grid of frequencies the multitone power ratio (MTPR) read in the
// grid's empty slots, where the products of every pair and triple of tones land and no tone hides
// them.
//
// Frequencies are in radians per sample, in [-pi, pi), as the rest of the measurement keeps them.
#pragma once

#include <complex>
#include <cstddef>
#include <optional>
#include <vector>

namespace iqtone::measure {

// Harmonics 2 to this order are looked for, at +k f and at -k f (a nonlinearity of one channel
// puts them on either side of an I/Q stream), aliased as the sampling aliases them.
inline constexpr int kMaxHarmonic = 9;

// The harmonics of omega, ±k omega for k = 2..kMaxHarmonic, wrapped into [-pi, pi); each
// once, and none within width of omega, -omega, 0 or an earlier one (such a one is measured as
// that component already).
struct Harmonic {
  double omega = 0;
  int order = 0;  // k, negative on the far side: the harmonic is at order * omega
};
std::vector<Harmonic> HarmonicOmegas(double omega, double width);

// The power per complex sample of everything in the averaged spectrum (power, in bins scaled as
// DetectionSpectrum's) except the components at the given frequencies and at 0 Hz: the bins
// within width of them are counted as the noise around them (noiseBin each) instead.
double ResidualPower(const std::vector<double>& power, double binNoiseGain, double noiseBin,
                     const std::vector<double>& components, double width);

// Peak against rms of the complex envelope |z|, in dB; zero for silence.
double EnvelopeCrestFactorDb(const std::complex<float>* iq, std::size_t n);

// The same gathered piece by piece over a stretch read in order.
class EnvelopeCrest {
 public:
  void Add(const std::complex<float>* iq, std::size_t n);
  double Db() const;

 private:
  double peak_ = 0;
  double sum_ = 0;
  std::size_t n_ = 0;
};

// The common grid of a multitone's frequencies and its empty slots.
struct MultitoneGrid {
  double spacing = 0;              // radians per sample
  std::vector<double> slotOmegas;  // the empty grid positions the ratio is read in
  bool inBand = false;             // slots among the tones; otherwise just beyond the outermost
};

// The grid of three or more tones: the smallest step between neighbours, every tone within
// tolerance of a multiple of it from the lowest. The slots are the grid positions between the
// lowest and the highest tone that hold no tone; a multitone without holes has them just beyond
// its edges instead (up to kEdgeSlots each side). No slot lies within tolerance of a tone's image,
// of 0 Hz, or past half the rate. Empty when the tones share no grid or no slot is left.
inline constexpr int kEdgeSlots = 3;
std::optional<MultitoneGrid> FindMultitoneGrid(std::vector<double> tones, double tolerance);

}  // namespace iqtone::measure
