#include "dsp/precise.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <utility>

#include "dsp/fill_kernel.h"
#include "dsp/precise_kernel.h"

namespace iqtone::dsp {

namespace pk = precise_kernel;

namespace {

constexpr long double kTwoPi = 6.283185307179586476925286766559005768L;
constexpr long double kPi = kTwoPi / 2.0L;
constexpr long double kTwoTo63 = 9223372036854775808.0L;
constexpr long double kTwoTo64 = 18446744073709551616.0L;
// Long enough that a level step is inaudible as a click, short enough to feel immediate.
constexpr double kRampSeconds = 0.005;

// exp(i 2 pi k / 2^8) and exp(i 2 pi k / 2^16) for k = 0 .. 255, in extended precision.
struct PhasorTables {
  std::complex<long double> coarse[256];
  std::complex<long double> fine[256];
  PhasorTables() {
    for (int k = 0; k < 256; ++k) {
      coarse[k] = std::polar(1.0L, kTwoPi * k / 256.0L);
      fine[k] = std::polar(1.0L, kTwoPi * k / 65536.0L);
    }
  }
};

// exp(i 2 pi p / 2^64) in extended precision, rounded once to double: the top two bytes of the
// phase from tables, the remaining angle (below 1e-4 rad) from its short series. This runs twice
// per block and tone, so it is kept free of the library's general argument reduction.
void Phasor(std::uint64_t p, double& re, double& im) {
  static const PhasorTables tables;
  const long double r =
      static_cast<long double>(p & ((std::uint64_t{1} << 48) - 1)) * (kTwoPi / kTwoTo64);
  const long double r2 = r * r;
  const std::complex<long double> small(1.0L - r2 / 2.0L + r2 * r2 / 24.0L,
                                        r * (1.0L - r2 / 6.0L + r2 * r2 / 120.0L));
  const std::complex<long double> z =
      tables.coarse[p >> 56] * tables.fine[(p >> 48) & 0xFF] * small;
  re = static_cast<double>(z.real());
  im = static_cast<double>(z.imag());
}

// Phase step per frame in 2^-64 turns: f / rate to the nearest step, so the tone's true
// frequency is within rate * 2^-65 Hz of f. A tone at +-rate/2 has the step 2^63 either way.
std::uint64_t StepOf(double freqHz, std::int32_t rate) {
  const long double x = static_cast<long double>(freqHz) / rate * kTwoTo64;
  if (x >= kTwoTo63 || x <= -kTwoTo63) return std::uint64_t{1} << 63;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::llround(x)));
}

double HoldTo(double v, double lo, double hi, double ifNan) {
  if (std::isnan(v)) return ifNan;
  return std::clamp(v, lo, hi);
}

std::int32_t NearestPreciseRate(std::int32_t rate) {
  std::int32_t best = kPreciseRates[0];
  for (std::int32_t r : kPreciseRates) {
    if (std::llabs(static_cast<long long>(r) - rate) <
        std::llabs(static_cast<long long>(best) - rate)) {
      best = r;
    }
  }
  return best;
}

// In place, so the audio side can take settings without a copy (a copy of moreTones allocates).
void HoldToLimits(PreciseSettings& s) {
  s.rate = NearestPreciseRate(s.rate);
  switch (s.format) {
    case SampleFormat::kS16:
    case SampleFormat::kS24:
    case SampleFormat::kS32:
    case SampleFormat::kF32:
      break;
    default:
      s.format = SampleFormat::kS16;
  }
  const double nyquist = s.rate / 2.0;
  if (s.moreTones.size() > static_cast<std::size_t>(kMaxTones - 2))
    s.moreTones.resize(kMaxTones - 2);
  auto hold = [nyquist](PreciseTone& t) {
    t.freqHz = HoldTo(t.freqHz, -nyquist, nyquist, 0.0);
    t.levelDbfs = HoldTo(t.levelDbfs, kMinLevelDbfs, 0.0, kMinLevelDbfs);
    t.phaseDeg = std::isfinite(t.phaseDeg) ? std::fmod(t.phaseDeg, 360.0) : 0.0;
  };
  hold(s.tone1);
  hold(s.tone2);
  for (PreciseTone& t : s.moreTones) hold(t);
  s.delayUs = HoldTo(s.delayUs, -kMaxDelayUs, kMaxDelayUs, 0.0);
  s.gainDb = HoldTo(s.gainDb, -kMaxGainDb, kMaxGainDb, 0.0);
  s.phaseDeg = HoldTo(s.phaseDeg, -kMaxPhaseDeg, kMaxPhaseDeg, 0.0);
}

// What one tone contributes to each output channel: a complex coefficient whose product with the
// tone's phasor has the sample as its real part. The left one is -i A e^(i phi0) (a sine of level
// A starting at phi0), the right one carries the start phase, the gain, the delay (a phase of
// 2 pi f tau) and the phase trim at once; swap exchanges them, so a swap, like a new start phase,
// ramps as any other change does.
struct Coef {
  double leftRe = 0.0;
  double leftIm = 0.0;
  double rightRe = 0.0;
  double rightIm = 0.0;
  bool operator==(const Coef&) const = default;
};

Coef CoefOf(const PreciseSettings& s, const PreciseTone& t) {
  if (!t.on || !(t.levelDbfs > kMinLevelDbfs)) return {};
  const long double amplitude = std::pow(10.0L, static_cast<long double>(t.levelDbfs) / 20.0L);
  const long double gain = std::pow(10.0L, static_cast<long double>(s.gainDb) / 20.0L);
  // f tau in turns, reduced before it becomes an angle, so a long delay at a high frequency
  // keeps its full precision.
  const long double turns =
      static_cast<long double>(t.freqHz) * static_cast<long double>(s.delayUs) * 1e-6L;
  const long double phi0 = static_cast<long double>(t.phaseDeg) * (kPi / 180.0L);
  const long double psi = (turns - std::floor(turns)) * kTwoPi +
                          static_cast<long double>(s.phaseDeg) * (kPi / 180.0L) + phi0;
  std::complex<long double> right = std::polar(gain * amplitude, psi);
  if (s.correction) {
    const std::complex<double> k = s.correction->At(t.freqHz);
    // A factor that is not a number leaves the tone uncorrected rather than silent or wild.
    if (std::isfinite(k.real()) && std::isfinite(k.imag()))
      right *= std::complex<long double>(k.real(), k.imag());
  }
  Coef c{static_cast<double>(amplitude * std::sin(phi0)),
         static_cast<double>(-amplitude * std::cos(phi0)), static_cast<double>(right.real()),
         static_cast<double>(right.imag())};
  if (s.swap) {
    std::swap(c.leftRe, c.rightRe);
    std::swap(c.leftIm, c.rightIm);
  }
  return c;
}

// A 64-bit mix (splitmix64's finaliser) of the seed and the high half of the sample index.
std::uint32_t DitherKey(std::uint64_t seed, std::uint64_t high) {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (high + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return static_cast<std::uint32_t>(z ^ (z >> 32));
}

struct Kernels {
  void (*oscillate)(const pk::OscJob&, double*, double*);
  std::uint64_t (*quantize)(const pk::QuantizeJob&);
};

Kernels KernelsFor(dspfill::Kernel k) {
  switch (k) {
#if IQTONE_X86_KERNELS
    case dspfill::Kernel::kAvx512:
      return {pk::OscillateAvx512, pk::QuantizeAvx512};
    case dspfill::Kernel::kAvx2:
      return {pk::OscillateAvx2, pk::QuantizeAvx2};
#endif
    default:
      return {pk::OscillatePortable, pk::QuantizePortable};
  }
}

}  // namespace

PreciseSettings HeldToLimits(PreciseSettings s) {
  HoldToLimits(s);
  return s;
}

bool IsPreciseRate(std::int32_t rate) {
  return std::find(std::begin(kPreciseRates), std::end(kPreciseRates), rate) !=
         std::end(kPreciseRates);
}

double PercentToDbfs(double percent) {
  if (!(percent > 0.0)) return kMinLevelDbfs;
  return std::max(kMinLevelDbfs, 20.0 * std::log10(percent / 100.0 * 16000.0 / 32768.0));
}

struct PreciseSynth::Impl {
  PreciseSettings settings;
  // Tone slots in use: those of the settings, and while a ramp runs those still fading out.
  int slots = 2;
  std::uint64_t phase[kMaxTones] = {};
  std::uint64_t step[kMaxTones] = {};
  bool haveRotation[kMaxTones] = {};
  std::uint64_t frame = 0;  // frames written since the start
  // The tone's phasor steps within a block: rot[j] = exp(i 2 pi j step / 2^64).
  alignas(64) double rotRe[kMaxTones][pk::kBlock + pk::kPad] = {};
  alignas(64) double rotIm[kMaxTones][pk::kBlock + pk::kPad] = {};
  pk::OscTone osc[kMaxTones] = {};
  // Coefficients ramp from `from` to `target` over rampLength frames; done when rampAt reaches it.
  Coef from[kMaxTones];
  Coef target[kMaxTones];
  std::int64_t rampLength = 1;
  std::int64_t rampAt = 1;
  std::uint64_t clipped = 0;
  alignas(64) double shape[pk::kBlock + pk::kPad] = {};
  alignas(64) double left[pk::kBlock + pk::kPad] = {};
  alignas(64) double right[pk::kBlock + pk::kPad] = {};

  int ToneCount() const { return 2 + static_cast<int>(settings.moreTones.size()); }

  const PreciseTone& Tone(int t) const {
    return t == 0 ? settings.tone1 : t == 1 ? settings.tone2 : settings.moreTones[t - 2];
  }

  // A slot past the settings' tones keeps its step while it fades out.
  void SetSteps() {
    for (int t = 0; t < ToneCount(); ++t) {
      const std::uint64_t s = StepOf(Tone(t).freqHz, settings.rate);
      if (haveRotation[t] && s == step[t]) continue;
      step[t] = s;
      haveRotation[t] = true;
      for (int j = 0; j < pk::kBlock + pk::kPad; ++j) {
        Phasor(static_cast<std::uint64_t>(j) * s, rotRe[t][j], rotIm[t][j]);
      }
    }
  }

  double Progress(std::int64_t k) const {
    if (k >= rampLength) return 1.0;
    return 0.5 - 0.5 * std::cos(static_cast<double>(kPi) * static_cast<double>(k + 1) /
                                static_cast<double>(rampLength));
  }

  Coef Now(int t) const {
    if (rampAt >= rampLength) return target[t];
    const double g = rampAt == 0 ? 0.0 : Progress(rampAt - 1);
    return {from[t].leftRe + (target[t].leftRe - from[t].leftRe) * g,
            from[t].leftIm + (target[t].leftIm - from[t].leftIm) * g,
            from[t].rightRe + (target[t].rightRe - from[t].rightRe) * g,
            from[t].rightIm + (target[t].rightIm - from[t].rightIm) * g};
  }

  Coef TargetOf(int t) const { return t < ToneCount() ? CoefOf(settings, Tone(t)) : Coef{}; }

  void Restart() {
    std::fill(std::begin(phase), std::end(phase), 0);
    frame = 0;
    clipped = 0;
    SetSteps();
    rampLength = std::max<std::int64_t>(1, std::llround(kRampSeconds * settings.rate));
    rampAt = rampLength;
    slots = ToneCount();
    for (int t = 0; t < kMaxTones; ++t) from[t] = target[t] = TargetOf(t);
  }

  void Take(const PreciseSettings& wanted) {
    PreciseSettings s = wanted;
    Exchange(s);
  }

  // Takes wanted's contents by swapping: wanted is left with the old settings, so nothing is
  // copied or freed here.
  void Exchange(PreciseSettings& wanted) {
    HoldToLimits(wanted);
    if (wanted.rate != settings.rate || wanted.format != settings.format) {
      std::swap(settings, wanted);
      Restart();
      return;
    }
    Coef now[kMaxTones];
    for (int t = 0; t < slots; ++t) now[t] = Now(t);
    std::swap(settings, wanted);
    SetSteps();
    const int used = std::max(slots, ToneCount());
    bool changed = false;
    for (int t = 0; t < used; ++t) changed = changed || !(TargetOf(t) == target[t]);
    if (!changed) return;
    for (int t = 0; t < used; ++t) {
      from[t] = t < slots ? now[t] : Coef{};
      target[t] = TargetOf(t);
      // A tone that starts sounding takes up the phase it would have had had it played from the
      // stream's first frame, so tones set together keep the phase relations they were given
      // (a multitone's crest factor) whatever played before.
      if (from[t] == Coef{} && !(target[t] == Coef{})) phase[t] = frame * step[t];
    }
    slots = used;
    rampAt = 0;
  }

  void Run(std::uint8_t* out, std::size_t frames) {
    const Kernels k = KernelsFor(dspfill::ActiveKernel());
    const int bytes = 2 * BytesPerSample(settings.format);
    pk::QuantizeJob q{};
    switch (settings.format) {
      case SampleFormat::kS16:
        q.format = pk::kS16;
        q.scale = 32767.0;
        break;
      case SampleFormat::kS24:
        q.format = pk::kS24;
        q.scale = 8388607.0;
        break;
      case SampleFormat::kS32:
        q.format = pk::kS32;
        q.scale = 2147483647.0;
        break;
      case SampleFormat::kF32:
        q.format = pk::kF32;
        q.scale = 1.0;
        break;
    }
    // A full-scale sine peaks at the largest positive code; the negative limit is one step
    // further out, reached only by dither or overdrive.
    q.lo = q.format == pk::kF32 ? -1.0 : -q.scale - 1.0;
    q.hi = q.format == pk::kF32 ? 1.0 : q.scale;
    q.dither = settings.dither && q.format != pk::kF32;
    q.left = left;
    q.right = right;

    while (frames > 0) {
      const int first = static_cast<int>(frame % pk::kBlock);
      const int n = static_cast<int>(std::min<std::size_t>(frames, pk::kBlock - first));
      pk::OscJob job{};
      job.first = first;
      job.frames = n;
      const bool ramping = rampAt < rampLength;
      if (ramping) {
        for (int i = 0; i < n + pk::kPad; ++i) {
          shape[i] = Progress(rampAt + i);
        }
        job.shape = shape;
      }
      job.tones = osc;
      job.count = slots;
      for (int t = 0; t < slots; ++t) {
        pk::OscTone& o = osc[t];
        const Coef& a = ramping ? from[t] : target[t];
        const Coef& b = target[t];
        o.active = !(a == Coef{}) || !(b == Coef{});
        if (!o.active) continue;
        o.rotRe = rotRe[t];
        o.rotIm = rotIm[t];
        // The phase the block would have started with at this step: then a buffer boundary
        // inside the block changes nothing.
        Phasor(phase[t] - static_cast<std::uint64_t>(first) * step[t], o.anchorRe, o.anchorIm);
        o.left = {a.leftRe, b.leftRe - a.leftRe, a.leftIm, b.leftIm - a.leftIm};
        o.right = {a.rightRe, b.rightRe - a.rightRe, a.rightIm, b.rightIm - a.rightIm};
      }
      k.oscillate(job, left, right);

      const std::uint64_t sample = 2 * frame;
      q.frames = n;
      q.ditherKey = DitherKey(settings.ditherSeed, sample >> 32);
      q.firstSample = static_cast<std::uint32_t>(sample);
      q.out = out;
      clipped += k.quantize(q);

      for (int t = 0; t < slots; ++t) phase[t] += static_cast<std::uint64_t>(n) * step[t];
      frame += static_cast<std::uint64_t>(n);
      if (ramping) {
        rampAt = std::min<std::int64_t>(rampLength, rampAt + n);
        if (rampAt >= rampLength) slots = ToneCount();
      }
      out += static_cast<std::size_t>(n) * bytes;
      frames -= static_cast<std::size_t>(n);
    }
  }
};

PreciseSynth::PreciseSynth(const PreciseSettings& s) : impl_(std::make_unique<Impl>()) {
  impl_->settings = s;
  HoldToLimits(impl_->settings);
  impl_->Restart();
}

PreciseSynth::~PreciseSynth() = default;

void PreciseSynth::Update(const PreciseSettings& s) { impl_->Take(s); }

void PreciseSynth::Exchange(PreciseSettings& s) { impl_->Exchange(s); }

const PreciseSettings& PreciseSynth::Settings() const { return impl_->settings; }

void PreciseSynth::Fill(std::uint8_t* out, std::size_t frames) {
  if (out == nullptr || frames == 0) return;
  // A library or driver may leave the thread in another rounding mode; the stream is computed
  // in the default one, so every sample, and every kernel's, is the same whatever it was.
  const int mode = std::fegetround();
  if (mode != FE_TONEAREST) std::fesetround(FE_TONEAREST);
  impl_->Run(out, frames);
  if (mode != FE_TONEAREST) std::fesetround(mode);
}

void PreciseSynth::Reset() { impl_->Restart(); }

std::uint64_t PreciseSynth::ClippedSamples() const { return impl_->clipped; }

std::uint64_t PreciseSynth::TakeClippedSamples() {
  const std::uint64_t n = impl_->clipped;
  impl_->clipped = 0;
  return n;
}

int PreciseSynth::BytesPerFrame() const { return 2 * BytesPerSample(impl_->settings.format); }

}  // namespace iqtone::dsp
