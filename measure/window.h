// The analysis window and its exact response to a tone off the analysis frequency.
//
// A seven-term Blackman-Harris window keeps every sidelobe below -180 dB, so a tone leaks
// nothing measurable into an image or an intermodulation product a few bins away. The window is
// written centred: over n samples, u = i - (n - 1) / 2 and w(u) = sum a_k cos(2 pi k u / n).
// For a tone exp(j x u) offset by x radians per sample from the analysis frequency the windowed
// sum is W(x) (real and even), and the sum weighted once more by u is j V(x) (V odd). Both have
// closed forms, so a measurement taken a little off the true frequency is corrected exactly, and
// the ratio V/W read off the two sums gives the offset itself.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace iqtone::measure {

inline constexpr std::array<double, 7> kWindowTerms = {
    0.27105140069342, 0.43329793923448, 0.21812299954311, 0.06592544638803,
    0.01081174209837, 0.00077658482522, 0.00001388721735};

// Half the width of the main lobe, in bins of rate / n.
inline constexpr int kMainLobeBins = 7;

struct WindowResponse {
  long double w = 0;  // sum over u of w(u) cos(x u)
  long double v = 0;  // sum over u of u w(u) sin(x u)
};

WindowResponse ResponseAt(long double x, std::size_t n);

// The offset x (radians per sample) inside the main lobe at which V(x) / W(x) equals ratio.
long double OffsetForRatio(long double ratio, std::size_t n);

// ResponseAt and OffsetForRatio for one length, tabulated across the middle of the main lobe
// (where every offset the analysis meets lies) and read by interpolation: exact enough for
// 1e-5 bin and 1e-6 dB, and fast enough to serve every peak of every block of a live display.
class WindowTable {
 public:
  explicit WindowTable(std::size_t n);
  std::size_t Size() const { return n_; }
  // Held to the table's range, +-kTableBins bins.
  double OffsetForRatio(double ratio) const;
  double ResponseAt(double x) const;  // W(x)
  static constexpr double kTableBins = 2.5;

 private:
  std::size_t n_;
  double step_;                // radians per sample between entries
  std::vector<double> ratio_;  // V / W, rising
  std::vector<double> response_;
};

// Fills w with the window over w.size() samples, and wu with u w(u) when it is not empty.
void FillWindow(double* w, double* wu, std::size_t n);

}  // namespace iqtone::measure
