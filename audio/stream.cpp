/*
 * Translates dsp sample formats into stream encodings and gives the byte width of each encoding,
 * on which StreamFormat::bytesPerFrame() relies.
 */
#include "audio/stream.h"

namespace iqtone::audio {

Encoding EncodingOf(dsp::SampleFormat format) {
  switch (format) {
    case dsp::SampleFormat::kS16:
      return Encoding::kS16;
    case dsp::SampleFormat::kS24:
      return Encoding::kS24;
    case dsp::SampleFormat::kS32:
      return Encoding::kS32;
    case dsp::SampleFormat::kF32:
      return Encoding::kF32;
  }
  return Encoding::kS16;
}

int BytesPerSample(Encoding encoding) {
  switch (encoding) {
    case Encoding::kU8:
      return 1;
    case Encoding::kS16:
      return 2;
    // Packed samples: a stereo frame takes 6 bytes, not 8.
    case Encoding::kS24:
      return 3;
    case Encoding::kS32:
    case Encoding::kF32:
      return 4;
  }
  return 2;
}

}  // namespace iqtone::audio
