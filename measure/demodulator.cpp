#include "measure/demodulator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "measure/window.h"

namespace iqtone::measure {

namespace {

using Complex = std::complex<double>;

// The demodulation runs over the block in stretches of this many frames.
constexpr std::size_t kChunk = 1024;

constexpr long double kTwoPiL = 2 * std::numbers::pi_v<long double>;

// The probe's sums over one windowed chunk, before they are turned to the block's phase.
void SumChunk(const Probe& p, const double* wr, const double* wi, const double* r, std::size_t len,
              Complex& s0, Complex& s1) {
  const double* tr = p.tableRe.data();
  const double* ti = p.tableIm.data();
  double s0r = 0, s0i = 0, s1r = 0, s1i = 0;
  if (p.slope) {
#pragma omp simd reduction(+ : s0r, s0i, s1r, s1i)
    for (std::size_t m = 0; m < len; ++m) {
      const double pr = wr[m] * tr[m] - wi[m] * ti[m];
      const double pi = wr[m] * ti[m] + wi[m] * tr[m];
      s0r += pr;
      s0i += pi;
      s1r += r[m] * pr;
      s1i += r[m] * pi;
    }
  } else {
#pragma omp simd reduction(+ : s0r, s0i)
    for (std::size_t m = 0; m < len; ++m) {
      s0r += wr[m] * tr[m] - wi[m] * ti[m];
      s0i += wr[m] * ti[m] + wi[m] * tr[m];
    }
  }
  s0 = Complex(s0r, s0i);
  s1 = Complex(s1r, s1i);
}

}  // namespace

double WrapOmega(double omega) {
  constexpr double kPi = std::numbers::pi;
  double w = std::fmod(omega + kPi, 2 * kPi);
  if (w < 0) w += 2 * kPi;
  return w - kPi;
}

Demodulator::Demodulator()
    : ramp_(kChunk), wr_(kChunk), wi_(kChunk), unitRe_(kChunk), unitIm_(kChunk) {}

std::size_t Demodulator::Add(double omega, bool slope) {
  Probe p;
  p.omega = WrapOmega(omega);
  p.slope = slope;
  probes_.push_back(std::move(p));
  return probes_.size() - 1;
}

// The window's rotating phasor over one chunk, and each probe's phasor table, both made afresh
// for every block so that rounding never accumulates over millions of frames. The window's
// depends on the block's length alone: a live display measures blocks of one length over and
// over, and keeps it.
void Demodulator::Reset(std::size_t n) {
  if (n != unitFor_) {
    const long double beta = kTwoPiL / static_cast<long double>(n);
    for (std::size_t m = 0; m < kChunk; ++m) {
      ramp_[m] = static_cast<double>(m);
      unitRe_[m] = static_cast<double>(std::cos(beta * static_cast<long double>(m)));
      unitIm_[m] = static_cast<double>(std::sin(beta * static_cast<long double>(m)));
    }
    unitFor_ = n;
  }
  for (Probe& p : probes_) {
    p.tableRe.resize(kChunk);
    p.tableIm.resize(kChunk);
    for (std::size_t m = 0; m < kChunk; ++m) {
      p.tableRe[m] = std::cos(p.omega * static_cast<double>(m));
      p.tableIm[m] = -std::sin(p.omega * static_cast<double>(m));
    }
    p.y = 0;
    p.yu = 0;
  }
}

// The window applied on the fly: a cosine series from one rotating phasor (ar, ai) at the
// chunk's start.
void Demodulator::WindowChunk(const std::complex<float>* z, std::size_t len, double ar, double ai) {
  const auto& a = kWindowTerms;
  double* wr = wr_.data();
  double* wi = wi_.data();
  const double* er = unitRe_.data();
  const double* ei = unitIm_.data();
#pragma omp simd
  for (std::size_t m = 0; m < len; ++m) {
    const double c1 = ar * er[m] - ai * ei[m];
    const double c2 = 2 * c1 * c1 - 1;
    const double c3 = 2 * c1 * c2 - c1;
    const double c4 = 2 * c1 * c3 - c2;
    const double c5 = 2 * c1 * c4 - c3;
    const double c6 = 2 * c1 * c5 - c4;
    const double w = a[0] + a[1] * c1 + a[2] * c2 + a[3] * c3 + a[4] * c4 + a[5] * c5 + a[6] * c6;
    wr[m] = w * static_cast<double>(z[m].real());
    wi[m] = w * static_cast<double>(z[m].imag());
  }
}

// Every probe's sums taken chunk by chunk against its table, anchored afresh at each chunk.
void Demodulator::Run(const std::complex<float>* iq, std::size_t n) {
  Reset(n);
  for (std::size_t start = 0; start < n; start += kChunk) {
    RunChunk(iq + start, start, std::min(kChunk, n - start), n);
  }
}

void Demodulator::Run(const FrameSource& source, const FrameSink& sink) {
  const std::size_t n = source.Frames();
  if (const std::complex<float>* iq = source.Contiguous()) {
    Run(iq, n);
    sink(iq, n);
    return;
  }
  Reset(n);
  // Whole chunks at a time: the sums come out as they do over the block in memory.
  constexpr std::size_t kPiece = 64 * kChunk;
  std::vector<std::complex<float>> piece(std::min(kPiece, n));
  for (std::size_t first = 0; first < n; first += kPiece) {
    const std::size_t count = std::min(kPiece, n - first);
    source.Read(first, count, piece.data());
    for (std::size_t at = 0; at < count; at += kChunk) {
      RunChunk(piece.data() + at, first + at, std::min(kChunk, count - at), n);
    }
    sink(piece.data(), count);
  }
}

void Demodulator::RunChunk(const std::complex<float>* z, std::size_t start, std::size_t len,
                           std::size_t n) {
  const long double beta = kTwoPiL / static_cast<long double>(n);
  const long double centre = (static_cast<long double>(n) - 1) / 2;
  const long double u0 = static_cast<long double>(start) - centre;
  WindowChunk(z, len, static_cast<double>(std::cos(beta * u0)),
              static_cast<double>(std::sin(beta * u0)));
  for (Probe& p : probes_) {
    Complex s0, s1;
    SumChunk(p, wr_.data(), wi_.data(), ramp_.data(), len, s0, s1);
    // The turns done since the centre, reduced before the angle is formed.
    long double turns = -static_cast<long double>(p.omega) / kTwoPiL * u0;
    turns -= std::floor(turns);
    const long double angle = kTwoPiL * turns;
    const Complex anchor(static_cast<double>(std::cos(angle)),
                         static_cast<double>(std::sin(angle)));
    p.y += anchor * s0;
    if (p.slope) p.yu += static_cast<double>(u0) * (anchor * s0) + anchor * s1;
  }
}

}  // namespace iqtone::measure
