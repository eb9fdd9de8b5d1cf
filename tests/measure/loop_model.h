// A loop as a real I/Q card or radio front end makes it, built here from textbook formulas:
// the right channel leaks a little of the left (a quadrature phase error), has its own gain and
// a fractional-sample skew; each channel has its own AC-coupling high-pass and anti-alias
// low-pass corners; the recording's clock may run off the playback's, other sound may come
// first, and there is noise. Nothing here comes from the project's own signal code.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace looptest {

struct LoopModel {
  double rate = 48000;
  double gainDb = 0;              // right against left
  double quadratureDeg = 0;       // right' = cos(phi) right - sin(phi) left
  double skewFrames = 0;          // the right channel later by this many frames
  double highPassHz[2] = {0, 0};  // first-order AC coupling per channel (0: none)
  double lowPassHz[2] = {0, 0};   // fourth-order Butterworth per channel (0: none)
  // Seventh-order elliptic low-pass per channel (0: none): its passband edge, and its ripple.
  double ellipticHz[2] = {0, 0};
  double ellipticRippleDb[2] = {0.1, 0.1};
  int bits = 0;             // the recording rounded to this many bits (0: not)
  double clockPpm = 0;      // the recording's clock against the playback's
  double noiseDbfs = -400;  // white noise per channel, rms against a full-scale sine
  double leadSeconds = 0;   // other sound before the loop's output starts
  bool channelSwap = false;
  int rightLateFrames = 0;  // whole frames more on the right channel, as some USB cards do
  std::uint32_t seed = 1;
};

// The recording of x (interleaved left/right, full scale 1.0) played through the loop.
std::vector<double> RunLoop(const LoopModel& m, const std::vector<double>& x);

// The loop's two channels frame by frame, for a relay that runs it live: gain, quadrature
// error, skew and each channel's filters, exactly as RunLoop has them (no clock offset, lead,
// swap or noise: RunLoop and the relay add those themselves).
class LoopChannels {
 public:
  explicit LoopChannels(const LoopModel& m);
  ~LoopChannels();
  LoopChannels(const LoopChannels&) = delete;
  LoopChannels& operator=(const LoopChannels&) = delete;
  // One frame in (left, right), one out.
  void Step(double left, double right, double& outLeft, double& outRight);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The recording's clock running ppm off the playback's, frame by frame, for a relay that runs the
// loop live (RunLoop uses it too): frames go in at the playback's clock and come out at the
// recording's, output frame j being the input read at time j / (1 + ppm 1e-6) by a windowed-sinc
// interpolator (Blackman window, 96 taps), so a recording clock that runs fast takes more frames.
// The first frames out lag the input by 48 frames, the interpolator's half length.
class ClockDrift {
 public:
  static constexpr int kHalf = 48;
  explicit ClockDrift(double ppm);
  // One frame in (left, right); the frames now due out are appended to out, interleaved.
  void Push(double left, double right, std::vector<double>& out);

 private:
  double ratio_;
  std::vector<double> past_[2];  // the last 2 kHalf inputs per channel, twice over (see Fir)
  std::size_t at_ = 0;
  std::uint64_t in_ = 0;   // frames pushed
  std::uint64_t out_ = 0;  // frames given out
  std::vector<double> weight_;
};

// The skew filter's response at frequency f (either sign, in the I/Q convention: the conjugate
// for a negative f) against the left channel's plain delay.
std::complex<double> SkewResponse(const LoopModel& m, double freqHz);

// One channel's response at f (Hz, either sign as for SkewResponse): its skew filter, AC
// coupling, anti-alias filters and whole frames late, against the left channel's plain delay.
std::complex<double> ChannelResponse(const LoopModel& m, int channel, double freqHz);

// The factor on the right channel that nulls the image of a tone at f (either sign) through the
// loop, in the convention of the precise synthesizer's correction: from the filters' responses.
std::complex<double> TrueCorrection(const LoopModel& m, double freqHz);

// The response at f (Hz) of the elliptic low-pass that LoopModel::ellipticHz makes.
std::complex<double> EllipticResponse(double passHz, double rippleDb, double rate, double f);

// A cheap USB card: 16 bits, noise at -100 dBFS, the right channel 2.3 frames late (two whole),
// elliptic anti-alias filters at 0.450 and 0.455 of the rate with 0.1 and 0.25 dB of ripple, AC
// coupling at 3 and 30 Hz, 2.5 dB and 3 degrees of error, the recording's clock 200 ppm off.
LoopModel CheapCard(double rate);

// The loop every calibration figure is measured on: skew half a frame, 0.7 dB, 2 degrees,
// high-pass 5 and 9 Hz, low-pass at 0.46 and 0.47 of the rate, noise at -130 dBFS.
LoopModel CardLike(double rate);

}  // namespace looptest
