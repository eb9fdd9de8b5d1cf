// The live spectrum of a span narrower than the whole band: a zoom FFT. The stream is mixed so
// that the span's centre lands on 0 Hz, low-pass filtered and decimated as it comes, and the
// newest stretch of the decimated stream goes through the seven-term window. At the whole
// band's 8192 points a bin is rate / 8192 wide (23 Hz at 192 kHz); two lines 1 Hz apart need
// bins of an eighth of a hertz, some 8 s of stream, more than the display's tap holds at the
// higher rates, so the decimated stream is kept rather than the tap's frames.
//
// The design (decimation, filter, transform length) is made apart from its running, from the
// rate and the span alone; every step is a plain function over arrays.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "measure/fftplan.h"
#include "measure/livespectrum.h"

namespace iqtone::measure {

// The narrowest span a zoom shows, and the finest bin it uses: 1/8 Hz puts eight bins between
// two lines 1 Hz apart, where the window's main lobe has fallen far enough to leave a dip.
inline constexpr double kZoomMinSpanHz = 10.0;
inline constexpr double kZoomFinestBinHz = 0.125;
// Aliases from beyond the span stay this far below the line they come from.
inline constexpr double kZoomStopbandDb = 140.0;

struct ZoomDesign {
  std::int32_t rate = 48000;
  double centreHz = 0;
  double spanHz = 48000;
  int decimation = 1;         // a power of two
  std::vector<double> taps;   // the low-pass at the input rate, unit gain at 0 Hz
  std::size_t points = 8192;  // the transform's length, at the decimated rate
  double DecimatedRate() const { return static_cast<double>(rate) / decimation; }
  double BinHz() const { return DecimatedRate() / static_cast<double>(points); }
  // The stretch of stream one full spectrum covers, in seconds.
  double Seconds() const { return static_cast<double>(points) / DecimatedRate(); }
};

// Decimation: the largest power of two that leaves at least twice the span, so that the
// filter's transition band (from the span's edge to where an alias would reach it) is at least
// the span wide and its taps few (9 to 18 per input frame at 140 dB), while the transform spends
// few of its bins beyond the span (a transform of 16384 points twenty times a second cost more
// than the filter). Bins: span / 2048, no finer than kZoomFinestBinHz nor coarser than the whole
// band's at 8192 points. spanHz is held to [kZoomMinSpanHz, rate].
ZoomDesign DesignZoom(std::int32_t rate, double centreHz, double spanHz);

// A Kaiser-windowed sinc: passes up to passHz, stops from stopHz on with attenuationDb, at rate;
// odd length, symmetric, summing to 1.
std::vector<double> LowPassTaps(double rate, double passHz, double stopHz, double attenuationDb);

// out[i] = in[i] exp(-j 2 pi cyclesPerSample (start + i)): the mix to 0 Hz, its phase from the
// sample's number, so that it holds over hours of stream.
void MixDown(const std::complex<float>* in, std::size_t n, double cyclesPerSample,
             std::uint64_t start, std::complex<double>* out);

// One output of the decimating filter: sum over k of taps[k] x[k], x[0] the oldest of the
// taps.size() inputs it takes in (the low-pass is symmetric, so this is its convolution; run
// forwards through memory, it vectorises).
std::complex<double> FilterAt(const std::vector<double>& taps, const std::complex<double>* first);

// Runs a design on a stream: mixes, filters and decimates what it is fed and keeps the newest
// design.points decimated samples.
class ZoomDecimator {
 public:
  explicit ZoomDecimator(const ZoomDesign& design);
  void Feed(const std::complex<float>* iq, std::size_t frames);
  // Decimated samples kept (at most design.points) and the newest count of them, oldest first.
  std::size_t Held() const { return held_; }
  void Newest(std::size_t count, std::complex<double>* out) const;
  void Clear();

 private:
  const ZoomDesign& design_;
  std::uint64_t fed_ = 0;                    // input samples taken in
  std::vector<std::complex<double>> mixed_;  // the filter's history, the newest last
  std::size_t next_ = 0;                   // the index in mixed_ of the next output's newest input
  std::vector<std::complex<double>> out_;  // ring of design.points
  std::size_t head_ = 0;
  std::size_t held_ = 0;
};

// The zoomed spectrum a display draws: averaged and held as LiveSpectrum's, over the span alone.
// Until a whole transform's worth of stream has come, the largest power of two of it there is
// (at least kFirstPoints) is transformed, so the display sharpens as it fills.
class ZoomSpectrum {
 public:
  static constexpr std::size_t kFirstPoints = 256;
  explicit ZoomSpectrum(const ZoomDesign& design);
  ZoomSpectrum(const ZoomSpectrum&) = delete;
  ZoomSpectrum& operator=(const ZoomSpectrum&) = delete;
  const ZoomDesign& Design() const { return design_; }
  void SetAveraging(int spectra);
  void SetHold(TraceHold hold);
  void Feed(const std::complex<float>* iq, std::size_t frames) { decimator_.Feed(iq, frames); }
  // The stream had a gap or changed: starts afresh.
  void Clear();
  // A new spectrum of the newest decimated samples; false while too few have come.
  bool Update();
  // Power per bin (full scale 1) across the span, the first at FirstHz(), BinHz() apart.
  const std::vector<double>& Power() const { return span_; }
  double FirstHz() const { return firstHz_; }
  double BinHz() const { return binHz_; }
  // The length of the last transform.
  std::size_t Points() const { return plan_ ? plan_->Size() : 0; }

 private:
  void Plan(std::size_t points);

  ZoomDesign design_;
  ZoomDecimator decimator_;
  std::unique_ptr<FftPlan> plan_;
  std::vector<double> window_;
  double norm_ = 1;
  std::vector<std::complex<double>> newest_;
  std::vector<std::vector<double>> history_;
  std::size_t next_ = 0;
  std::size_t held_ = 0;
  int averaging_ = 1;
  std::vector<double> power_, mean_, centred_;
  std::vector<double> latest_;
  std::vector<double> span_;
  TraceHold hold_ = TraceHold::kNone;
  bool holding_ = false;
  double firstHz_ = 0;
  double binHz_ = 1;
};

}  // namespace iqtone::measure
