// Plays a sound file through a loop built from filter formulas (tests/measure/loop_model.*) and
// writes what comes back, as a 32-bit float WAV file. For the program tests and the figures
// script: loop_tool IN OUT [clock-ppm] [lead-seconds] [swap]
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "loop_model.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IN OUT [clock-ppm] [lead-seconds] [swap]\n", argv[0]);
    return 2;
  }
  SF_INFO info{};
  SNDFILE* in = sf_open(argv[1], SFM_READ, &info);
  if (in == nullptr || info.channels != 2) {
    std::fprintf(stderr, "loop_tool: cannot read %s as stereo\n", argv[1]);
    return 1;
  }
  std::vector<double> x(2 * static_cast<std::size_t>(info.frames));
  sf_readf_double(in, x.data(), info.frames);
  sf_close(in);
  looptest::LoopModel m = looptest::CardLike(info.samplerate);
  if (argc > 3) m.clockPpm = std::atof(argv[3]);
  if (argc > 4) m.leadSeconds = std::atof(argv[4]);
  m.channelSwap = argc > 5 && std::strcmp(argv[5], "swap") == 0;
  const std::vector<double> y = looptest::RunLoop(m, x);
  SF_INFO outInfo{};
  outInfo.samplerate = info.samplerate;
  outInfo.channels = 2;
  outInfo.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* out = sf_open(argv[2], SFM_WRITE, &outInfo);
  if (out == nullptr) {
    std::fprintf(stderr, "loop_tool: cannot write %s\n", argv[2]);
    return 1;
  }
  sf_writef_double(out, y.data(), static_cast<sf_count_t>(y.size() / 2));
  sf_close(out);
  return 0;
}
