// Where the corrected frames go: a sound file of the input's type, or raw frames, in a file or on
// standard output, through the shared writer (fileio::Output): a file is never seen in part, and
// it is put in place together with the run's other files (the taps) or not at all. OpenSink is
// the one place that makes a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dsp/sampleformat.h"
#include "fileio/output.h"

namespace iqtone::correct {

struct SinkFormat {
  bool raw = false;
  std::int32_t rate = 48000;
  int sndfileFormat = 0;  // type and encoding (SF_FORMAT_*) of a sound file
  dsp::SampleFormat format = dsp::SampleFormat::kS16;  // of raw frames
};

class Sink {
 public:
  virtual ~Sink() = default;  // an unfinished file is removed
  // frames interleaved frames, full scale 1; samples beyond full scale of an integer encoding
  // are held at its limits and counted.
  virtual bool Write(const float* frames, std::size_t count, std::string& error) = 0;
  // Ends the stream (a sound file gets its final header) and makes it ready to be put in
  // place by fileio::PlaceAll with Output().
  virtual bool Prepare(std::string& error) = 0;
  fileio::Output& Output() { return out_; }
  std::uint64_t Clipped() const { return clipped_; }

 protected:
  fileio::Output out_;
  std::uint64_t clipped_ = 0;
};

// "-" is standard output (raw frames only). On failure null, with error the reason.
std::unique_ptr<Sink> OpenSink(const std::string& target, const SinkFormat& f, std::string& error);

// The encoding of a sound file's type with our sample format instead; 0 when the type has none
// such.
int WithSampleFormat(int sndfileFormat, dsp::SampleFormat f);

// The type of sound file (SF_FORMAT_WAV, ...) a name's extension says, 0 when it says none.
int TypeForName(const std::string& path);

// The encoding of the input kept in a file of another type, or the nearest of ours that the type
// holds; 0 when it holds none.
int InType(int sndfileFormat, int type, dsp::SampleFormat nearest);

}  // namespace iqtone::correct
