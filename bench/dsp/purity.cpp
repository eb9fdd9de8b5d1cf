// Spectral purity of the two synthesis modes, measured on their own output: each case is rendered
// with the synthesizer objects (classic TwoToneSynth, PreciseSynth), decoded from its sample
// format and analysed as the complex signal right + i left with a 7-term Blackman-Harris window
// (sidelobes near -180 dB) and an FFT of six seconds of frames (at least 264600 points). Every
// precise case is coherent: its tones and their products fall on FFT bins, so each line is
// measured at its true height. Prints a table, classic and precise side by side, with the goal
// and the verdict of each row; the exit status is 1 if any precise row misses its goal.
//   purity [--phase-frames N]   (default 1000000000)
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/fill_kernel.h"
#include "dsp/precise.h"
#include "dsp/synth.h"

namespace {

using iqtone::dsp::PreciseSettings;
using iqtone::dsp::PreciseSynth;
using iqtone::dsp::SampleFormat;
using iqtone::dsp::TwoToneSynth;

constexpr double kPi = std::numbers::pi;
constexpr std::size_t kSkip = 4800;  // the classic filters' start; the same for both modes
constexpr int kGuard = 8;            // bins either side of a line that belong to it

// Frames in full-scale units.
struct Signal {
  std::vector<double> left, right;
};

double FullScale(SampleFormat f) {
  switch (f) {
    case SampleFormat::kS16:
      return 32767.0;
    case SampleFormat::kS24:
      return 8388607.0;
    case SampleFormat::kS32:
      return 2147483647.0;
    case SampleFormat::kF32:
      return 1.0;
  }
  return 1.0;
}

double Decode(const std::uint8_t* p, SampleFormat f) {
  std::uint32_t u = 0;
  for (int b = 0; b < iqtone::dsp::BytesPerSample(f); ++b)
    u |= static_cast<std::uint32_t>(p[b]) << (8 * b);
  switch (f) {
    case SampleFormat::kS16:
      return static_cast<std::int16_t>(u);
    case SampleFormat::kS24:
      return static_cast<std::int32_t>(u << 8) >> 8;
    case SampleFormat::kS32:
      return static_cast<std::int32_t>(u);
    case SampleFormat::kF32: {
      float v;
      std::memcpy(&v, &u, 4);
      return v;
    }
  }
  return 0.0;
}

Signal RenderPrecise(const PreciseSettings& s, std::size_t frames) {
  PreciseSynth synth(s);
  const int b = iqtone::dsp::BytesPerSample(s.format);
  const double scale = 1.0 / FullScale(s.format);
  std::vector<std::uint8_t> buf(frames * 2 * static_cast<std::size_t>(b));
  synth.Fill(buf.data(), frames);
  Signal out;
  out.left.resize(frames);
  out.right.resize(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    out.left[n] = Decode(&buf[2 * b * n], s.format) * scale;
    out.right[n] = Decode(&buf[2 * b * n + b], s.format) * scale;
  }
  return out;
}

// The classic stream as the window plays it: 48 kHz, s16, slots of 5500 frames.
Signal RenderClassic(int f1, int a1, int f2, int a2, int delay, std::size_t frames) {
  auto synth = std::make_unique<TwoToneSynth>();
  synth->Tones() = ToneState{0, 0, f1, f2, a1, a2};
  synth->Design(delay, 48000);
  Signal out;
  std::vector<std::uint8_t> slot(22000);
  while (out.left.size() < frames) {
    std::int32_t size = 22000;
    synth->Fill(slot.data(), size);
    for (int i = 0; i < 5500 && out.left.size() < frames; ++i) {
      out.left.push_back(Decode(&slot[4 * i], SampleFormat::kS16) / 32767.0);
      out.right.push_back(Decode(&slot[4 * i + 2], SampleFormat::kS16) / 32767.0);
    }
  }
  return out;
}

// The classic stream's true frequency for a set one: 89478 phase steps of 2^-32 per Hz.
double ClassicHz(int f) { return f * 89478.0 * 48000.0 / 4294967296.0; }

// Seven-term Blackman-Harris, periodic form.
std::vector<double> Window(std::size_t n) {
  static const double a[] = {0.27105140069342, 0.43329793923448, 0.21812299954311, 0.06592544638803,
                             0.01081174209837, 0.00077658482522, 0.00001388721735};
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    long double sum = 0.0L;
    for (int k = 0; k < 7; ++k) {
      const long double x = 2.0L * std::numbers::pi_v<long double> * k * i / n;
      sum += (k % 2 == 0 ? 1.0L : -1.0L) * a[k] * std::cos(x);
    }
    w[i] = static_cast<double>(sum);
  }
  return w;
}

class Fft {
 public:
  explicit Fft(std::size_t n) : n_(n) {
    in_ = fftw_alloc_complex(n);
    out_ = fftw_alloc_complex(n);
    forward_ = fftw_plan_dft_1d(static_cast<int>(n), in_, out_, FFTW_FORWARD, FFTW_ESTIMATE);
    backward_ = fftw_plan_dft_1d(static_cast<int>(n), in_, out_, FFTW_BACKWARD, FFTW_ESTIMATE);
  }
  ~Fft() {
    fftw_destroy_plan(forward_);
    fftw_destroy_plan(backward_);
    fftw_free(in_);
    fftw_free(out_);
  }
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  std::vector<std::complex<double>> Run(const std::vector<std::complex<double>>& x,
                                        bool inverse = false) {
    for (std::size_t i = 0; i < n_; ++i) {
      in_[i][0] = x[i].real();
      in_[i][1] = x[i].imag();
    }
    fftw_execute(inverse ? backward_ : forward_);
    std::vector<std::complex<double>> y(n_);
    for (std::size_t i = 0; i < n_; ++i) y[i] = {out_[i][0], out_[i][1]};
    return y;
  }

 private:
  std::size_t n_;
  fftw_complex* in_;
  fftw_complex* out_;
  fftw_plan forward_;
  fftw_plan backward_;
};

// Line heights of right + i left: |X[k]| over the window's sum, so a complex tone of peak a on a
// bin reads a; bin k stands for k rate / n Hz, negative frequencies in the upper half.
class Spectrum {
 public:
  Spectrum(const Signal& s, std::size_t begin, std::size_t n, double rate) : n_(n), rate_(rate) {
    const std::vector<double> w = Window(n);
    double sum = 0.0;
    std::vector<std::complex<double>> x(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = std::complex<double>(s.right[begin + i], s.left[begin + i]) * w[i];
      sum += w[i];
    }
    Fft fft(n);
    const auto y = fft.Run(x);
    height_.resize(n);
    for (std::size_t i = 0; i < n; ++i) height_[i] = std::abs(y[i]) / sum;
  }

  long Bin(double f) const {
    const long k = std::lround(f * static_cast<double>(n_) / rate_);
    const long n = static_cast<long>(n_);
    return ((k % n) + n) % n;
  }

  // The highest bin within `search` bins of f.
  double At(double f, int search = 1) const {
    double best = 0.0;
    for (int d = -search; d <= search; ++d) best = std::max(best, height_[Wrap(Bin(f) + d)]);
    return best;
  }

  // The highest bin away from the given lines; where it lies goes to *where.
  double WorstExcept(const std::vector<double>& lines, double* where) const {
    std::vector<bool> skip(n_, false);
    for (double f : lines) {
      for (int d = -kGuard; d <= kGuard; ++d) skip[Wrap(Bin(f) + d)] = true;
    }
    double best = 0.0;
    std::size_t at = 0;
    for (std::size_t k = 0; k < n_; ++k) {
      if (!skip[k] && height_[k] > best) {
        best = height_[k];
        at = k;
      }
    }
    if (where) *where = Hz(at);
    return best;
  }

  // The median bin: the noise floor where the lines are few.
  double Median() const {
    std::vector<double> h = height_;
    std::nth_element(h.begin(), h.begin() + static_cast<long>(n_ / 2), h.end());
    return h[n_ / 2];
  }

 private:
  std::size_t Wrap(long k) const {
    const long n = static_cast<long>(n_);
    return static_cast<std::size_t>(((k % n) + n) % n);
  }
  double Hz(std::size_t k) const {
    const double f = static_cast<double>(k) * rate_ / static_cast<double>(n_);
    return k < n_ / 2 ? f : f - rate_;
  }
  std::size_t n_;
  double rate_;
  std::vector<double> height_;
};

double Db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-30)); }

std::string Fmt(double db) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f dBc", db);
  return b;
}

bool allPass = true;

void Row(const std::string& what, const std::string& goal, const std::string& classic,
         const std::string& precise, bool pass) {
  allPass = allPass && pass;
  std::printf("| %s | %s | %s | %s | %s |\n", what.c_str(), goal.c_str(), classic.c_str(),
              precise.c_str(), pass ? "pass" : "FAIL");
}

PreciseSettings Settings(std::int32_t rate, SampleFormat f, double f1, double l1, double f2 = 0,
                         double l2 = iqtone::dsp::kMinLevelDbfs) {
  PreciseSettings s;
  s.rate = rate;
  s.format = f;
  s.tone1.freqHz = f1;
  s.tone1.levelDbfs = l1;
  s.tone2.on = l2 > iqtone::dsp::kMinLevelDbfs;
  s.tone2.freqHz = f2;
  s.tone2.levelDbfs = l2;
  return s;
}

// 1 kHz on its own: the worst line other than the tone (and its image), and the image.
void OneKilohertz() {
  const std::size_t n = 6 * 48000;
  // The classic tone at 100 % (-6.2 dBFS), the closest to -6 dBFS it has.
  const Signal c = RenderClassic(1000, 100, 0, 0, 0, kSkip + n);
  const Spectrum cs(c, kSkip, n, 48000);
  const double cf = ClassicHz(1000);
  const double cCarrier = cs.At(cf);
  const double cSpur = cs.WorstExcept({cf, -cf}, nullptr) / cCarrier;
  const double cImage = cs.At(-cf) / cCarrier;
  const double cSpurAll = cs.WorstExcept({cf}, nullptr) / cCarrier;

  PreciseSettings s = Settings(48000, SampleFormat::kS24, 1000.0, -6.0);
  const Spectrum ps(RenderPrecise(s, kSkip + n), kSkip, n, 48000);
  const double carrier = ps.At(1000.0, 0);
  double where = 0;
  const double spur = ps.WorstExcept({1000.0, -1000.0}, &where) / carrier;
  const double image = ps.At(-1000.0, 0) / carrier;
  char at[64];
  std::snprintf(at, sizeof at, " (at %.0f Hz)", where);
  Row("1 kHz, -6 dBFS, 48 kHz, s24: worst spur", "<= -130 dBc", Fmt(Db(cSpur)) + " (s16)",
      Fmt(Db(spur)) + at, Db(spur) <= -130.0);
  Row("1 kHz, -6 dBFS, 48 kHz, s24: image", "<= -130 dBc", Fmt(Db(cImage)) + " (s16)",
      Fmt(Db(image)), Db(image) <= -130.0);

  s.format = SampleFormat::kS16;
  const Spectrum p16(RenderPrecise(s, kSkip + n), kSkip, n, 48000);
  const double spur16 = p16.WorstExcept({1000.0}, &where) / p16.At(1000.0, 0);
  std::snprintf(at, sizeof at, " (at %.0f Hz)", where);
  Row("same at s16, no dither: worst spur", "<= -93 dBc", Fmt(Db(cSpurAll)), Fmt(Db(spur16)) + at,
      Db(spur16) <= -93.0);

  s.dither = true;
  const Spectrum pd(RenderPrecise(s, kSkip + n), kSkip, n, 48000);
  const double top = pd.WorstExcept({1000.0}, &where) / pd.At(1000.0, 0);
  const double floor = pd.Median() / pd.At(1000.0, 0);
  char text[96];
  std::snprintf(text, sizeof text, "highest bin %.1f dBc (at %.0f Hz), median floor %.1f dBc",
                Db(top), where, Db(floor));
  Row("same at s16, TPDF dither: highest line above the floor", "none above -115 dBc", "no dither",
      text, Db(top) <= -115.0);
}

// Two tones, 700 and 1900 Hz: third- and fifth-order products at 2f1-f2, 2f2-f1, 3f1-2f2 and
// 3f2-2f1 (on the complex plane: -500, 3100, -1700 and 4300 Hz).
void TwoToneProducts() {
  const std::size_t n = 6 * 48000;
  auto measure = [&](const Signal& sig, double f1, double f2, int search, double out[2]) {
    const Spectrum sp(sig, kSkip, n, 48000);
    const double ref = std::max(sp.At(f1, search), sp.At(f2, search));
    out[0] = std::max(sp.At(2 * f1 - f2, search), sp.At(2 * f2 - f1, search)) / ref;
    out[1] = std::max(sp.At(3 * f1 - 2 * f2, search), sp.At(3 * f2 - 2 * f1, search)) / ref;
  };
  // 91 % is -7.0 dBFS in the classic scale.
  double c[2], p[2];
  measure(RenderClassic(700, 91, 1900, 91, 0, kSkip + n), ClassicHz(700), ClassicHz(1900), 1, c);
  measure(RenderPrecise(Settings(48000, SampleFormat::kS24, 700.0, -7.0, 1900.0, -7.0), kSkip + n),
          700.0, 1900.0, 0, p);
  Row("700 + 1900 Hz, -7 dBFS each, s24: IMD3", "<= -130 dBc", Fmt(Db(c[0])) + " (s16)",
      Fmt(Db(p[0])), Db(p[0]) <= -130.0);
  Row("700 + 1900 Hz, -7 dBFS each, s24: IMD5", "<= -130 dBc", Fmt(Db(c[1])) + " (s16)",
      Fmt(Db(p[1])), Db(p[1]) <= -130.0);
}

// A tone at +-0.45 rate with the right channel delayed 20 us, 0.5 dB louder and 2 degrees ahead;
// the recording is corrected as a receiver would (time shift of the right channel in the
// frequency domain, then gain and phase), and what is left at the image is the generator's error.
double ImageAfterUndo(std::int32_t rate, double f) {
  const std::size_t n = 6 * static_cast<std::size_t>(rate);
  const double tau = 20e-6, gainDb = 0.5, phaseDeg = 2.0;
  PreciseSettings s = Settings(rate, SampleFormat::kF32, f, -3.0);
  s.delayUs = tau * 1e6;
  s.gainDb = gainDb;
  s.phaseDeg = phaseDeg;
  Signal sig = RenderPrecise(s, n);  // periodic in n frames: the tone sits on a bin

  Fft fft(n);
  std::vector<std::complex<double>> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = sig.right[i];
  auto bins = fft.Run(r);
  for (std::size_t k = 0; k < n; ++k) {
    const double nu = (k < n / 2 ? static_cast<double>(k) : static_cast<double>(k) - n) * rate / n;
    bins[k] *= std::polar(1.0, -2.0 * kPi * nu * tau);
  }
  const auto back = fft.Run(bins, true);
  const double g = std::pow(10.0, gainDb / 20.0);
  const double phi = phaseDeg * kPi / 180.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r0 = back[i].real() / static_cast<double>(n) / g;
    sig.right[i] = (r0 + sig.left[i] * std::sin(phi)) / std::cos(phi);
  }
  const Spectrum sp(sig, 0, n, rate);
  return sp.At(-f, 0) / sp.At(f, 0);
}

void CorrectedImages() {
  for (std::int32_t rate : iqtone::dsp::kPreciseRates) {
    const double f = 0.45 * rate;
    const double worst = std::max(ImageAfterUndo(rate, f), ImageAfterUndo(rate, -f));
    char what[128];
    std::snprintf(what, sizeof what,
                  "f32, %d Hz, tones at +-0.45 rate, 20 us / 0.5 dB / 2 deg undone: image", rate);
    Row(what, "<= -140 dBc", "n/a", Fmt(Db(worst)), Db(worst) <= -140.0);
  }
}

// A tone of 1000.123 Hz after `frames` frames against its phase from exact integer arithmetic:
// 2 pi frac(1000123 n / 48000000). Rendered at s32, so the samples' rounding hardly blurs it.
void LongRunPhase(std::uint64_t frames) {
  constexpr std::size_t kWindowFrames = 4096;
  PreciseSettings s = Settings(48000, SampleFormat::kS32, 1000.123, -1.0);
  PreciseSynth synth(s);
  const std::size_t chunk = 1 << 20;
  std::vector<std::uint8_t> buf(chunk * 8);
  std::uint64_t done = 0;
  const std::uint64_t last = frames - kWindowFrames;
  while (done < last) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, last - done));
    synth.Fill(buf.data(), k);
    done += k;
  }
  synth.Fill(buf.data(), kWindowFrames);
  std::complex<long double> acc = 0.0L;
  for (std::size_t i = 0; i < kWindowFrames; ++i) {
    const std::uint64_t m = done + i;
    const std::uint64_t num =
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(m) * 1000123u) % 48000000u);
    const long double theta = 2.0L * std::numbers::pi_v<long double> * num / 48000000.0L;
    const std::complex<long double> z(Decode(&buf[8 * i + 4], SampleFormat::kS32),
                                      Decode(&buf[8 * i], SampleFormat::kS32));
    acc += z * std::complex<long double>(std::cos(theta), -std::sin(theta));
  }
  const double err = static_cast<double>(std::arg(acc));
  char what[96], text[64];
  std::snprintf(what, sizeof what, "phase of 1000.123 Hz after %.3g frames vs exact arithmetic",
                static_cast<double>(frames));
  std::snprintf(text, sizeof text, "%.2g rad", err);
  Row(what, "within 1e-6 rad", "n/a (runs at 0.99999458 f)", text, std::fabs(err) <= 1e-6);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t phaseFrames = 1000000000ull;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--phase-frames") == 0 && i + 1 < argc) {
      phaseFrames = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: purity [--phase-frames N]\n");
      return 2;
    }
  }
  phaseFrames = std::max<std::uint64_t>(phaseFrames, 8192);
  std::printf("kernel %s; 7-term Blackman-Harris window, FFT of 6 s of frames\n\n",
              dspfill::KernelName(dspfill::ActiveKernel()));
  std::printf("| case | goal (precise) | classic | precise | |\n|---|---|---|---|---|\n");
  OneKilohertz();
  TwoToneProducts();
  CorrectedImages();
  LongRunPhase(phaseFrames);
  std::fflush(stdout);
  return allPass ? 0 : 1;
}
