// Files that appear whole or not at all: written under a temporary name in the same folder and
// renamed at the end, so a failure never leaves a partial file or damages an existing one.
#pragma once

#include <string>
#include <vector>

#include "dsp/sampleformat.h"

namespace iqtone::calibrate {

// A fresh empty file beside path with the mode a new file gets, to be renamed over it; empty when
// none can be made.
std::string TemporaryBeside(const std::string& path);

// Each returns an empty string on success, else one line saying what failed.
std::string WriteTextFile(const std::string& path, const std::string& text);
std::string WriteWav(const std::string& path, const std::vector<double>& interleaved, int rate,
                     dsp::SampleFormat format);

struct Recording {
  std::vector<double> frames;  // interleaved left/right, full scale 1.0
  int rate = 0;
  std::string error;
};

// Any stereo file libsndfile reads, at most maxSeconds long.
Recording ReadRecording(const std::string& path, double maxSeconds);

}  // namespace iqtone::calibrate
