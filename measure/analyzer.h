// Measures an I/Q stream: the tones present, each tone's image, the intermodulation of a
// two-tone, the noise floor and spurs, the peak level and clipping, and the imbalance of the
// right channel against the left with the correction that nulls the image.
//
// The imbalance is that of the right channel against the left, the way iqtone-render's precise
// options set it: a tone of frequency f (either sign) arrives as
//   left  = A sin(2 pi f t + theta)
//   right = g A cos(2 pi f t + theta + phi + 2 pi f tau)
// with gain g (reported in dB), phase phi (degrees; positive: the right channel further ahead)
// and skew tau (microseconds; positive: the right channel earlier). A constant phase error
// moves every tone alike; a skew moves each in proportion to its frequency, so two or more tones
// tell them apart. Playing the stream with --gain-db -g, --phase-deg -phi, --delay-us -tau
// nulls the images: that is the correction reported.
//
// An Analyzer is made once per rate and kept: its FFT plans are made when it is constructed, and
// Analyze can be called again and again on new blocks (a live display at 20 updates per second
// analyses a block of a few thousand frames each time). One Analyzer is not to be used from two
// threads at once. The block sets the resolution: components closer than about 8 rate / frames
// Hz (80 Hz for a tenth of a second) are read together and reported as shared, and the
// intermodulation products of close tones crowd their images in a short block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "measure/framesource.h"
#include "measure/iq_block.h"

namespace iqtone::measure {

struct AnalyzerConfig {
  std::int32_t rate = 48000;
  // As many as a multitone of the generator has, so that none of its tones is read as a product.
  int maxTones = 64;
  // A peak counts as a tone when it is within this many dB of the strongest one.
  double toneRangeDb = 50.0;
};

// Two tones are a two-tone test while any other is this far below the weaker of them (a pilot or
// a marker tone beside a two-tone); tones of one level are a multitone.
inline constexpr double kDominantByDb = 3.0;

// Fewer frames than this cannot be measured.
inline constexpr std::size_t kMinFrames = 1024;

struct ToneReading {
  double freqHz = 0;
  double levelDbfs = 0;  // 20 log10 of the complex amplitude at +f; a full-scale tone is 0
  // The image at -f against the tone; empty when another tone or product sits on -f.
  std::optional<double> imageDbc;
  // The image is below the measurement's floor (Report::floorDbfs, here in dBc): its figure
  // means nothing beyond "less than imageFloorDbc".
  bool imageBelowFloor = false;
  double imageFloorDbc = 0;
  // The right channel's gain and phase against the left, seen at this tone.
  std::optional<double> gainDb;
  std::optional<double> phaseDeg;
};

struct ImdReading {
  int order = 3;       // 3 or 5
  bool upper = false;  // above the upper tone (2 f2 - f1, 3 f2 - 2 f1) or below the lower
  double freqHz = 0;
  // Against the nearer tone (dBc) and against the peak envelope power of the two tones (dB PEP);
  // for two equal tones the two are 6.02 dB apart. Empty when a tone or image sits there.
  std::optional<double> dbc;
  std::optional<double> dbPep;
  // Below the measurement's floor, which lies at floorDbc and floorDbPep in the two scales.
  bool belowFloor = false;
  double floorDbc = 0;
  double floorDbPep = 0;
};

enum class PhaseKind {
  kUnknown,   // one tone: a constant error and a skew look alike
  kNone,      // neither is measurable
  kConstant,  // the same phase error at every tone
  kSkew,      // phase growing with frequency: a time offset between the channels
  kBoth,
};

struct ImbalanceReading {
  bool measured = false;
  int tones = 0;        // the tones it was measured on
  double gainDb = 0;    // right against left
  double phaseDeg = 0;  // the constant part (with one tone: all of it, at that tone)
  std::optional<double> skewUs;
  std::optional<double> residualDeg;  // rms misfit of the phase model, three tones or more
  PhaseKind kind = PhaseKind::kUnknown;
  // iqtone-render --gain-db, --phase-deg, --delay-us that null the image.
  double correctGainDb = 0;
  double correctPhaseDeg = 0;
  double correctDelayUs = 0;
};

struct SpurReading {
  double freqHz = 0;
  double dbc = 0;  // against the strongest tone
};

// One tone: its harmonics, and everything else but 0 Hz, against it.
struct DistortionReading {
  std::optional<double> thdDb;  // harmonics 2 to 9 (both signs) against the tone, by power
  std::optional<double> thdPercent;
  int harmonics = 0;  // how many of them could be read apart from the tone, its image and 0 Hz
  // Everything but the tone and 0 Hz (noise, harmonics, the image, spurs) against the tone.
  std::optional<double> thdnDb;
  std::optional<double> thdnPercent;
};

// Three or more tones of like level on a common grid: the products land on the grid, and in its
// empty slots they can be read apart from the tones.
struct MultitoneReading {
  double gridHz = 0;
  int slotCount = 0;
  bool inBand = false;  // the slots lie among the tones (holes); otherwise just beyond the edges
  double mtprDb = 0;    // the mean tone power over the mean power in a slot
  double worstDb = 0;   // the mean tone power over the strongest slot
  double worstFreqHz = 0;
};

struct Report {
  std::int32_t rate = 0;
  std::uint64_t frames = 0;
  std::vector<ToneReading> tones;  // strongest first
  // Only while two tones dominate (a third, if any, kDominantByDb below the weaker of them): in
  // a multitone the products of two of its tones land on others.
  std::vector<ImdReading> imd;
  std::optional<double> pepDbfs;  // of the two tones, while they dominate
  DistortionReading distortion;   // one tone
  // All tones against everything else but 0 Hz (SINAD), and against the noise alone, read from
  // the noise floor over the whole band (SNR); empty without a tone.
  std::optional<double> sinadDb;
  std::optional<double> snrDb;
  double crestFactorDb = 0;  // peak over rms of the complex envelope
  std::optional<MultitoneReading> multitone;
  double noiseFloorDbfsPerHz = 0;  // minus infinity when the spectrum is mostly empty
  // What the format's rounding alone gives (see measure/floor.h): the noise density, and the
  // level of one demodulated component (a tone, an image, a product) over the whole block. A
  // reading below these is the rounding, not the signal; it is flagged, and a spur below it is
  // no spur.
  double noiseFloorLimitDbfsPerHz = 0;
  bool noiseFloorBelowLimit = false;
  double floorDbfs = 0;
  // The strongest component that is not a tone (an image, a product or any other spur), and the
  // distance from the strongest tone down to it. Without any, SFDR is limited by the noise:
  // then spur is empty and sfdrDb is the distance to the highest noise bin of the averaged
  // spectrum, held to the distance to the floor.
  std::optional<SpurReading> spur;
  std::optional<double> sfdrDb;
  bool sfdrNoiseLimited = false;
  double peakDbfs = 0;  // the largest single sample; minus infinity for digital silence
  double headroomDb = 0;
  std::uint64_t clippedSamples = 0;
  ImbalanceReading imbalance;
};

class Analyzer {
 public:
  explicit Analyzer(const AnalyzerConfig& config);
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  const AnalyzerConfig& Config() const { return config_; }

  // Measures the whole block; block.iq.size() >= kMinFrames.
  Report Analyze(const IqBlock& block);
  // The same for a stretch read a piece at a time (frames.Frames() >= kMinFrames), with the
  // same readings: the averaged spectrum reads its few stretches, and one pass in order takes
  // every other sum. Memory stays that of the spectrum, whatever the length.
  Report Analyze(const FrameSource& frames);
  // The same for raw interleaved frames, decoded into a block kept between calls.
  Report Analyze(const std::uint8_t* frames, std::size_t count, SampleFormat format, bool swap);

 private:
  struct Work;
  AnalyzerConfig config_;
  std::unique_ptr<Work> work_;
  IqBlock scratch_;
};

}  // namespace iqtone::measure
