// The stimulus file made in memory (every file this program writes goes out through the
// shared writer, all of a run's files together), and the recording read back.
#pragma once

#include <string>
#include <vector>

#include "dsp/sampleformat.h"

namespace iqtone::calibrate {

// A whole stereo WAV file's bytes (the extensible header for more than 16 bits or float), with
// its final sizes in the header, so that it may go to a pipe as well as to a file. Empty, with
// error set, when libsndfile refuses.
std::string EncodeWav(const std::vector<double>& interleaved, int rate, dsp::SampleFormat format,
                      std::string& error);

struct Recording {
  std::vector<double> frames;  // interleaved left/right, full scale 1.0
  int rate = 0;
  std::string error;
};

// Any stereo file libsndfile reads, at most maxSeconds long.
Recording ReadRecording(const std::string& path, double maxSeconds);

}  // namespace iqtone::calibrate
