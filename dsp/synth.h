// Two-tone I/Q synthesizer: sines of both tones on the left, cosines on the right, each channel
// through its delay filter, as interleaved signed 16-bit little-endian stereo frames.
#pragma once

#include <cstdint>

struct ToneState {
  std::uint32_t phase1 = 0;  // 2^32 steps per cycle; never reset
  std::uint32_t phase2 = 0;
  std::int32_t freq1 = 0;  // Hz, -24000..24000
  std::int32_t freq2 = 0;
  std::int32_t ampl1 = 0;  // percent, 0..100
  std::int32_t ampl2 = 0;
};

// The generator's settings, shared by the window's handlers and the fill routine.
extern ToneState toneState;

// The fill handler's contract: writes Size div 4 frames at Buffer from toneState and the filter
// state (coef1/dline1 left, coef2/dline2 right), leaves Size as it is and returns true.
// Works a block of frames at a time (see dsp/fill_kernel.h); the stream and the state it leaves
// are those of the per-frame form below, up to last-bit differences in the sines and cosines.
bool FillTwoToneBuffer(std::uint8_t* Buffer, std::int32_t& Size);

// The same contract computed frame by frame: libm's sin and cos, then FirStep on each channel.
// The yardstick the block form is measured and checked against, and its fallback for a delay line
// whose position is not a plain integer.
bool FillTwoToneBufferReference(std::uint8_t* Buffer, std::int32_t& Size);
