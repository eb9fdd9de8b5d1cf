// Measurements on recorded 16-bit stereo frames, for the window and program tests.
#pragma once

#include <QByteArray>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

struct StereoFrame {
  double left;
  double right;
};

inline std::vector<StereoFrame> DecodeFrames(const QByteArray& bytes) {
  std::vector<StereoFrame> frames;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
  for (qsizetype i = 0; i + 4 <= bytes.size(); i += 4)
    frames.push_back({double(std::int16_t(b[i] | (b[i + 1] << 8))),
                      double(std::int16_t(b[i + 2] | (b[i + 3] << 8)))});
  return frames;
}

inline std::vector<StereoFrame> Concat(const std::vector<QByteArray>& buffers) {
  std::vector<StereoFrame> all;
  for (const auto& b : buffers) {
    const auto f = DecodeFrames(b);
    all.insert(all.end(), f.begin(), f.end());
  }
  return all;
}

// right + j*left for one frame: it turns counter-clockwise for a tone of positive frequency
// (sine on the left, cosine on the right).
inline std::complex<double> Iq(const StereoFrame& f) { return {f.right, f.left}; }

// The average turn per frame of right + j*left over frames [from, to), in Hz.
inline double RotationHz(const std::vector<StereoFrame>& f, std::size_t from, std::size_t to,
                         double rate = 48000) {
  std::complex<double> turn = 0;
  for (std::size_t i = from + 1; i < to; ++i) turn += Iq(f[i]) * std::conj(Iq(f[i - 1]));
  return std::arg(turn) * rate / (2 * M_PI);
}

// Phase of each channel's component at hz over frames [from, to), and their difference
// right - left wrapped to (-pi, pi].
struct ChannelPhases {
  double left;
  double right;
  double RightMinusLeft() const { return std::remainder(right - left, 2 * M_PI); }
};

inline ChannelPhases PhasesAt(const std::vector<StereoFrame>& f, std::size_t from, std::size_t to,
                              double hz, double rate = 48000) {
  std::complex<double> l = 0, r = 0;
  for (std::size_t i = from; i < to; ++i) {
    const auto e = std::polar(1.0, -2 * M_PI * hz * double(i - from) / rate);
    l += f[i].left * e;
    r += f[i].right * e;
  }
  return {std::arg(l), std::arg(r)};
}
