// WAV and RF64 files (and FLAC, AIFF, W64, CAF, Ogg Vorbis, Opus and MP3) written by libsndfile
// through an Output, so that they keep the Output's temporary-name-and-rename behaviour: any rate,
// 16 or 24 or 32-bit PCM or 32-bit float, the extensible header for more than 16 bits or float, and
// RF64 for a file that passes 4 GiB.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dsp/precise.h"
#include "fileio/output.h"
#include "fileio/riffsize.h"
#include "render/filetype.h"

struct sf_private_tag;

namespace iqtone::render {

using fileio::kHeaderAllowance;
using fileio::kRiffLimit;
using fileio::NeedsRf64;
using fileio::Output;
using fileio::WriteResult;

class SndfileWav {
 public:
  SndfileWav() = default;
  SndfileWav(const SndfileWav&) = delete;
  SndfileWav& operator=(const SndfileWav&) = delete;
  ~SndfileWav();

  // Starts the file on out, which must be able to rewrite (Output::CanRewrite): libsndfile puts
  // the final sizes into the header at the end. frames is the planned length; it decides
  // between WAV and RF64 (riffLimit is lowered by the tests only).
  bool Open(Output& out, std::int32_t rate, dsp::SampleFormat format, std::int64_t frames,
            std::string& error, std::uint64_t riffLimit = kRiffLimit);
  // The same for another type of file (type kWav is the Open above).
  bool Open(Output& out, std::int32_t rate, dsp::SampleFormat format, std::int64_t frames,
            FileType type, std::string& error);
  bool IsRf64() const { return rf64_; }
  // Whole frames in the stream format of the precise synthesizer (little-endian).
  WriteResult Write(const void* data, std::size_t bytes, std::string& error);
  // Writes the final header. The Output still needs its Finish() afterwards.
  bool Close(std::string& error);

 private:
  friend struct SndfileIo;
  Output* out_ = nullptr;
  sf_private_tag* file_ = nullptr;
  dsp::SampleFormat format_ = dsp::SampleFormat::kS16;
  bool rf64_ = false;
  std::int64_t pos_ = 0;  // libsndfile's position in the file
  std::int64_t end_ = 0;  // bytes written so far
  std::string ioError_;   // the Output's reason when a write through libsndfile failed
  std::vector<float> floats_;
  FileType type_ = FileType::kWav;
  std::vector<int> ints_;  // the samples handed over as numbers, for types not stored as ours

  bool OpenAs(Output& out, std::int32_t rate, dsp::SampleFormat format, int sndfileFormat,
              std::string& error);
  bool WriteNumbers(const void* data, std::size_t bytes);
};

}  // namespace iqtone::render
