// How long a loop takes: from a frame leaving the generator (the output device pulling it) to its
// return in an input's recording. Both streams are time-stamped where their frames are handed
// over (dsp::FrameStamp: the output's pull, the input's push). The recording is matched to the
// generated frames by cross-correlation, which says how many frames apart the two streams carry
// the same signal; the stamps turn that into seconds.
//
// The match is of the complex signals' magnitude of correlation, so neither the loop's gain nor
// its phase enters, and it is found by the envelope the tones make together: one steady tone
// has none (its delay and its phase cannot be told apart), and a steady two-tone repeats with
// its beat, 1 / |f1 - f2|, so its correlation peaks again at every beat period. Where peaks
// repeat, the lag is resolved, in this order, by
//  - a marked change of the generated stream (a new setting, the stream's start): the
//    recording's stretch that holds it matches at one candidate only;
//  - a prior, the match known before (a loop's frames keep their correspondence, moved only by
//    the clocks' offset, far less than a beat period from one reading to the next): the
//    candidate within a quarter period of it;
// and otherwise it is not known.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/framestamps.h"

namespace iqtone::measure {

class FftPlan;

// The moment (seconds on the stamps' clock) at which frame 0 of a stream would have been handed
// over, were its frames handed over one by one at rate, each stretch's last at the moment the
// stretch was: the median over the stamps of (moment - frame number after the stretch / rate).
// A device that moves more at a time then moves its frames no later or earlier, and a stretch
// handed over late (a thread woken late) does not move the median. Empty: no stamps.
std::optional<double> FrameZeroSeconds(const std::vector<dsp::FrameStamp>& stamps, double rate);

struct LagPeak {
  std::int64_t lag = 0;  // frame k of the recording carries generated frame k + lag
  double score = 0;      // normalized correlation, 0..1
};

// |sum_i r[i] conj(g[i + k])| / sqrt(sum_i |r[i]|^2 sum_i |g[i + k]|^2) for k = 0..ng - nr (empty
// when ng < nr), through FFTs of plan's size (at least ng + nr; made again when too small).
std::vector<double> NormalizedCorrelation(const std::complex<float>* g, std::size_t ng,
                                          const std::complex<float>* r, std::size_t nr,
                                          std::unique_ptr<FftPlan>& plan);

// The local maxima of c scoring at least minScore and within `within` of the best, best first.
std::vector<LagPeak> CorrelationPeaks(const std::vector<double>& c, double minScore, double within);

// Normalized correlation of r[from, from + n) with g[from + lag, ...): the score of one lag.
double LagScore(const std::complex<float>* g, std::size_t ng, const std::complex<float>* r,
                std::size_t nr, std::int64_t lag, std::size_t from, std::size_t n);

struct LatencyInput {
  // Generated frames [gFirst, gFirst + ng) and recorded frames [rFirst, rFirst + nr), complex
  // (right + i left, as IqBlock holds them), numbered as their stamps number them.
  const std::complex<float>* g = nullptr;
  std::size_t ng = 0;
  std::uint64_t gFirst = 0;
  const std::complex<float>* r = nullptr;
  std::size_t nr = 0;
  std::uint64_t rFirst = 0;
  double rate = 48000;
  double gZeroSeconds = 0;  // FrameZeroSeconds of each stream
  double rZeroSeconds = 0;
  double maxSeconds = 1.0;            // the longest loop looked for
  std::size_t window = 8192;          // recorded frames correlated, the newest
  std::optional<std::uint64_t> mark;  // a generated frame where the stream changed
  // The recording's clock against the generated stream's, for the lag at the mark (0: unknown).
  double recordingClockPpm = 0;
  // The lag known before (LatencyReading::lag of an earlier look): the streams' frames keep
  // their correspondence from one look to the next, where the stamps' moments jitter.
  std::optional<std::int64_t> priorLag;
};

struct LatencyReading {
  std::optional<double> seconds;  // empty: not known
  std::int64_t lag = 0;           // recorded frame m carries generated frame m + lag
  enum class By { kNone, kOnePeak, kMark, kPrior } by = By::kNone;
  double score = 0;            // the chosen lag's correlation
  std::size_t candidates = 0;  // lags that matched (0: nothing correlates)
};

// The loop's latency from one look at both streams (see the top of this file). plan: the FFT
// plan kept between calls.
LatencyReading MeasureLoopLatency(const LatencyInput& in, std::unique_ptr<FftPlan>& plan);

}  // namespace iqtone::measure
