// The inner loops of the precise synthesizer, one implementation per instruction set, each in its
// own source file compiled with that set's flags (precise_kernel_portable.cpp, _avx2.cpp,
// _avx512.cpp). This header holds only plain data and declarations: no inline code, so nothing
// compiled for a wide unit can end up in a caller built for the baseline.
#pragma once

#include <cstdint>

namespace iqtone::dsp::precise_kernel {

// Frames between two exact evaluations of a tone's phasor. The stream is cut into blocks at
// multiples of this count from its first frame, so the samples do not depend on how the caller
// splits it into buffers.
inline constexpr int kBlock = 512;
// Tables and scratch arrays run this far past kBlock, so the widest kernel may finish a vector.
inline constexpr int kPad = 16;

// One tone over part of a block. The tone's unit phasor at frame first + i of the block is
// u = anchor * rot[first + i]; each channel's sample is the real part of u times that channel's
// complex coefficient, which carries the level and, on the right, the gain, delay and phase (a
// sine on the left is the coefficient -i A). While a ramp runs each coefficient is
// c0 + dc * shape[i].
struct OscCoef {
  double re0, reDelta;
  double im0, imDelta;
};

struct OscTone {
  const double* rotRe;  // kBlock + kPad entries: cos and sin of 2 pi j inc / 2^64
  const double* rotIm;
  double anchorRe;
  double anchorIm;
  OscCoef left;
  OscCoef right;
  int active;  // 0: silent throughout, skipped
};

struct OscJob {
  const OscTone* tones;  // count tones, added in this order
  int count;
  int first;            // offset of the first frame in the block
  int frames;           // 1 .. kBlock - first
  const double* shape;  // ramp progress 0..1 per frame, or null when nothing ramps
};

enum Format { kS16 = 0, kS24 = 1, kS32 = 2, kF32 = 3 };

// Frames of full-scale doubles (1.0 = full scale) to the output format: scaled, TPDF dither of
// one step added where asked, rounded to nearest, held at the limits (each held sample counted).
struct QuantizeJob {
  const double* left;
  const double* right;
  int frames;
  int format;                 // Format
  double scale;               // full scale in steps: 2^15-1, 2^23-1 or 2^31-1; 1 for f32
  double lo, hi;              // the sample limits in steps (f32: -1, 1)
  int dither;                 // non-zero: add TPDF dither (integer formats)
  std::uint32_t ditherKey;    // the stream's seed mixed with the high half of the sample index
  std::uint32_t firstSample;  // low 32 bits of the index of the first left sample (2 per frame)
  std::uint8_t* out;          // little-endian interleaved frames, no alignment promised
};

// Each returns the number of samples it held at a limit.
void OscillatePortable(const OscJob& job, double* left, double* right);
std::uint64_t QuantizePortable(const QuantizeJob& job);
void OscillateAvx2(const OscJob& job, double* left, double* right);
std::uint64_t QuantizeAvx2(const QuantizeJob& job);
void OscillateAvx512(const OscJob& job, double* left, double* right);
std::uint64_t QuantizeAvx512(const QuantizeJob& job);

}  // namespace iqtone::dsp::precise_kernel
