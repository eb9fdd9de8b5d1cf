// Checks on a recorded or written 16-bit stereo stream that it went on without a gap and without
// a step: the largest step from one frame to the next, and the longest run of silent frames.
#pragma once

#include <QByteArray>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

namespace continuity {

struct Stereo16 {
  std::vector<int> left, right;
  std::size_t size() const { return left.size(); }
};

inline Stereo16 Decode(const QByteArray& raw, std::size_t skipFrames = 0) {
  Stereo16 s;
  const auto* p = reinterpret_cast<const std::uint8_t*>(raw.constData());
  for (std::size_t i = skipFrames; 4 * i + 3 < static_cast<std::size_t>(raw.size()); ++i) {
    s.left.push_back(static_cast<std::int16_t>(p[4 * i] | (p[4 * i + 1] << 8)));
    s.right.push_back(static_cast<std::int16_t>(p[4 * i + 2] | (p[4 * i + 3] << 8)));
  }
  return s;
}

// The steepest step a sum of tones (peak in codes, frequency in Hz) makes from one frame to the
// next at rate.
inline double Slope(const std::vector<std::pair<double, double>>& tones, double rate) {
  double s = 0;
  for (auto [a, f] : tones) s += 2 * a * std::abs(std::sin(std::numbers::pi * f / rate));
  return s;
}

// The step a crossfade of at least minSeconds adds between two streams of these peaks.
inline double FadeStep(double peakA, double peakB, double minSeconds, double rate) {
  return std::numbers::pi / 2 / (minSeconds * rate) * (peakA + peakB);
}

// The largest step and where it is.
inline std::pair<int, std::size_t> LargestStep(const Stereo16& s) {
  int m = 0;
  std::size_t at = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const int d =
        std::max(std::abs(s.left[i] - s.left[i - 1]), std::abs(s.right[i] - s.right[i - 1]));
    if (d > m) {
      m = d;
      at = i;
    }
  }
  return {m, at};
}

inline std::size_t LongestSilence(const Stereo16& s) {
  std::size_t run = 0, longest = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    run = s.left[i] == 0 && s.right[i] == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

inline double DbfsPeak(double dbfs) { return 32767.0 * std::pow(10.0, dbfs / 20.0); }

}  // namespace continuity
