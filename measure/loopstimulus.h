// The stimulus that measures a loop (an I/Q card, a radio, anything that takes the two channels
// out and brings them back): how the right channel arrives against the left at every frequency of
// a grid from the bottom of the band to 0.47 of the rate, on both sides of 0 Hz.
//
// It is three multitone segments of the same tones, each preceded by a burst of noise that marks
// the time; a fourth burst closes it:
//   burst 1, segment P (every tone at +f), burst 2, segment N (every tone at -f),
//   burst 3, segment X (+f with the right channel a sine like the left), burst 4.
// The bursts find the stimulus in a recording whatever came before it, measure the recording's
// clock against the stimulus's from their spacing, and show a gap or a repeat as a burst out of
// place. In each segment every tone is read on each channel, and only the ratio of the two
// channels is used, so neither the loop's latency nor its clock enter the result. Three known
// ratios sent per frequency fix the loop's full two-channel response there (see loopresponse.h).
//
// The tones lie on a grid that is logarithmic at the bottom (three per octave from 100 Hz), where
// AC coupling turns the response fast, even in the middle, 2.5 times denser from 0.30 of the
// rate, where anti-alias filters begin to bend, and 5 times from 0.40 to 0.47, where they turn
// fastest; each is nudged off the second-order products and the two-tone third-order products of
// the others, and no two share a frequency's magnitude, so no tone's image lands on another.
//
// One stream holds only so many tones, and more tones in it would mean less level per tone, so
// a segment may send its tones in sections one after the other, each at the full level per
// tone: a second section's grid lies halfway between the first's points, which doubles the
// points where the interpolation between them limits the correction. Each section settles and
// is read on its own, and products are kept clear only among the tones sent together.
//
// The bursts' noise carries the grid's generation, so a recording of a stimulus of another grid
// (an older build's) is told apart from one with no stimulus and refused, not misread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace iqtone::measure {

enum class LoopSegment { kPositive, kNegative, kSineRight };

struct LoopStimulus {
  std::int32_t rate = 48000;
  std::vector<double> toneHz;    // the magnitudes of the tones' frequencies, rising
  std::vector<double> phaseDeg;  // each tone's start phase (for a low crest factor)
  std::vector<int> toneSection;  // the section each tone is sent in
  int sections = 1;
  double toneDbfs = -40.0;  // the level of each tone
  double peakDbfs = -6.0;   // the largest sample of the segments

  std::size_t burstFrames = 0;
  std::array<std::size_t, 4> burstStart{};  // frames from the stimulus's first frame
  std::size_t sectionFrames = 0;
  std::size_t segmentFrames = 0;  // sections * sectionFrames
  std::array<std::size_t, 3> segmentStart{};
  // The part of each section that is measured, clear of the fades and the loop's settling.
  std::size_t analysisOffset = 0;
  std::size_t analysisFrames = 0;
  std::size_t totalFrames = 0;
  // The grid's generation, mixed into the bursts' noise (0: the grids before sections).
  std::uint32_t gridMark = kGridMark;

  static constexpr std::uint32_t kGridMark = 1;

  static constexpr std::array<LoopSegment, 3> kSegments = {
      LoopSegment::kPositive, LoopSegment::kNegative, LoopSegment::kSineRight};
};

// The stimulus for a rate (8000 to 384000) whose segments peak at peakDbfs.
LoopStimulus PlanLoopStimulus(std::int32_t rate, double peakDbfs = -6.0);

// The whole stimulus as interleaved left/right samples, full scale 1.0.
std::vector<double> RenderLoopStimulus(const LoopStimulus& s);

// One segment's frames alone (interleaved, full scale 1.0), with its fades.
std::vector<double> RenderLoopSegment(const LoopStimulus& s, LoopSegment which);

// The samples (full scale 1.0) put on the grid of a bits-wide integer format (steps of
// 1 / (2^(bits-1) - 1), as the sound-file and device writers scale) with TPDF dither of one step,
// so that what the format's quantization adds is noise the measurement counts as such, not
// harmonics of the tones that land on other tones. The same every time for one seed.
void DitherToBits(std::vector<double>& samples, int bits, std::uint64_t seed = 1);

// Burst b (0..3) of channel ch (0 left, 1 right): white noise, the same every time for one
// grid mark.
std::vector<double> LoopBurst(const LoopStimulus& s, int b, int ch);

}  // namespace iqtone::measure
