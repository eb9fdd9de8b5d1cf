// Two-tone I/Q synthesizer: sines of both tones on the left, cosines on the right, each channel
// through its delay filter, as interleaved signed 16-bit little-endian stereo frames.
//
// A stream is an iqtone::dsp::TwoToneSynth object: its settings, filters, delay lines and read
// index, designed, filled and reset together, so several can run side by side. The process-wide
// names below (toneState here, coef1/coef2/dline1/dline2/rdpos in dsp/dspfil.h) are the one
// stream of the window, ProcessSynth(), under the names its handlers and fill contract use.
#pragma once

#include <cstdint>

#include "dsp/dspfil.h"

struct ToneState {
  std::uint32_t phase1 = 0;  // 2^32 steps per cycle; never reset
  std::uint32_t phase2 = 0;
  std::int32_t freq1 = 0;  // Hz, -24000..24000
  std::int32_t freq2 = 0;
  std::int32_t ampl1 = 0;  // percent, 0..100
  std::int32_t ampl2 = 0;
};

namespace iqtone::dsp {

// Everything one classic stream reads and writes, all zero at the start.
struct TwoToneState {
  ToneState tones;
  double coef1[kFilterCapacity] = {};  // left filter
  double coef2[kFilterCapacity] = {};  // right filter
  double dline1[kFilterCapacity] = {};
  double dline2[kFilterCapacity] = {};
  std::int32_t rdpos = 0;
};

class TwoToneSynth {
 public:
  constexpr TwoToneSynth() = default;
  TwoToneSynth(const TwoToneSynth&) = delete;
  TwoToneSynth& operator=(const TwoToneSynth&) = delete;

  // Both filters for a delay in units of 0.1 us at fs frames per second (DesignFilterPair);
  // the delay lines keep their samples.
  void Design(std::int32_t delay, std::int32_t fs);

  // The fill handler's contract: writes Size div 4 frames at Buffer from the settings and the
  // filter state, leaves Size as it is and returns true. Works a block of frames at a time (see
  // dsp/fill_kernel.h); the stream and the state it leaves are those of FillReference, up to
  // last-bit differences in the sines and cosines.
  bool Fill(std::uint8_t* Buffer, std::int32_t& Size);

  // The same contract computed frame by frame: libm's sin and cos, then FirStep on each
  // channel. The yardstick the block form is measured and checked against, and its fallback for
  // a delay line whose position is not a plain integer.
  bool FillReference(std::uint8_t* Buffer, std::int32_t& Size);

  // Back to the start: settings, phases, coefficients, delay lines and read index all zero.
  void Reset();

  constexpr ToneState& Tones() { return state_.tones; }
  constexpr TwoToneState& State() { return state_; }
  constexpr const TwoToneState& State() const { return state_; }

 private:
  TwoToneState state_;
};

// The stream the process-wide names stand for.
TwoToneSynth& ProcessSynth();

}  // namespace iqtone::dsp

// The generator's settings, shared by the window's handlers and the fill routine.
extern ToneState& toneState;

// ProcessSynth().Fill and .FillReference: the window's fill handler and the renderer call these.
bool FillTwoToneBuffer(std::uint8_t* Buffer, std::int32_t& Size);
bool FillTwoToneBufferReference(std::uint8_t* Buffer, std::int32_t& Size);
