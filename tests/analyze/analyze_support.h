// Helpers shared by the tests that run the real iqtone-analyze: its error lines, sound files of
// the measurement tests' generator, and numbers read back from its JSON report.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../measure/signal_generator.h"

namespace analyzetest {

using iqtone::measure::SampleFormat;
using measuretest::GenSignal;

inline bool OneErrorLine(const std::string& err) {
  return err.rfind("iqtone-analyze: ", 0) == 0 && !err.empty() && err.back() == '\n' &&
         err.find('\n') == err.size() - 1;
}

// Writes frames made by the test generator into a sound file of the given libsndfile format.
inline void WriteSound(const std::string& path, const GenSignal& s, int sfFormat,
                       int channels = 2) {
  SF_INFO info{};
  info.samplerate = s.rate;
  info.channels = channels;
  info.format = sfFormat;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  GenSignal f32 = s;
  f32.format = SampleFormat::kF32;
  const auto bytes = measuretest::Generate(f32);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  if (channels == 1) {
    for (std::size_t i = 0; i < samples.size() / 2; ++i) samples[i] = samples[2 * i];
    samples.resize(samples.size() / 2);
  }
  ASSERT_EQ(sf_writef_float(f, samples.data(), s.frames), s.frames);
  sf_close(f);
}

// The number after "key": in a JSON text (the first after from), or NaN (also for null).
inline double JsonNumber(const std::string& json, const std::string& key, std::size_t from = 0) {
  const std::size_t at = json.find("\"" + key + "\":", from);
  if (at == std::string::npos) return std::nan("");
  const char* start = json.c_str() + at + key.size() + 3;
  char* end = nullptr;
  const double v = std::strtod(start, &end);
  return end == start ? std::nan("") : v;  // null, or no number at all
}

// All frequencies of the tones list, in order.
inline std::vector<double> ToneFrequencies(const std::string& json) {
  std::vector<double> f;
  const std::size_t end = json.find("]", json.find("\"tones\":"));
  for (std::size_t at = json.find("\"tones\":");;) {
    at = json.find("\"frequencyHz\":", at + 1);
    if (at == std::string::npos || at > end) break;
    f.push_back(JsonNumber(json, "frequencyHz", at));
  }
  return f;
}

}  // namespace analyzetest
