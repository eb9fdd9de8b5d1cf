#include "panel/benchmonitor.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "measure/iq_block.h"
#include "measure/spectrum.h"
#include "measure/window.h"

// One windowed complex FFT of kSpectrumPoints, planned once.
struct TBenchMonitor::Fft {
  std::size_t n;
  std::vector<double> window;
  double norm = 1;  // a full-scale tone on a bin reads 1
  fftw_complex* in = nullptr;
  fftw_complex* out = nullptr;
  fftw_plan plan = nullptr;
  iqtone::measure::IqBlock block;

  explicit Fft(std::size_t points) : n(points), window(points) {
    iqtone::measure::FillWindow(window.data(), nullptr, n);
    double sum = 0;
    for (double w : window) sum += w;
    norm = 1.0 / (sum * sum);
    const std::lock_guard<std::mutex> lock(iqtone::measure::FftwPlannerMutex());
    in = fftw_alloc_complex(n);
    out = fftw_alloc_complex(n);
    plan = fftw_plan_dft_1d(static_cast<int>(n), in, out, FFTW_FORWARD, FFTW_ESTIMATE);
    block.iq.reserve(n);
  }
  ~Fft() {
    const std::lock_guard<std::mutex> lock(iqtone::measure::FftwPlannerMutex());
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
  }
};

TBenchMonitor::TBenchMonitor(const iqtone::dsp::FrameRing* ring,
                             std::function<std::uint64_t()> clipped, QObject* parent)
    : QObject(parent), ring_(ring), clipped_(std::move(clipped)) {
  fft_ = std::make_unique<Fft>(kSpectrumPoints);
  average_.assign(kSpectrumPoints, 0.0);
  dbfs_.assign(kSpectrumPoints, static_cast<float>(-200));
  SetUpdatesPerSecond(kDefaultUpdatesPerSecond);
  connect(&timer_, &QTimer::timeout, this, &TBenchMonitor::Tick);
  SetLayout(rate_, format_);
}

TBenchMonitor::~TBenchMonitor() = default;

void TBenchMonitor::SetLayout(std::int32_t rate, iqtone::dsp::SampleFormat format, bool swap) {
  if (!analyzer_ || rate != rate_) {
    iqtone::measure::AnalyzerConfig config;
    config.rate = rate;
    analyzer_ = std::make_unique<iqtone::measure::Analyzer>(config);
  }
  rate_ = rate;
  format_ = format;
  swap_ = swap;
  averaged_ = 0;
  lastWritten_ = 0;
}

void TBenchMonitor::SetAveraging(int spectra) {
  averaging_ = std::max(1, spectra);
  averaged_ = 0;
}

void TBenchMonitor::SetUpdatesPerSecond(int n) { timer_.setInterval(1000 / std::clamp(n, 1, 60)); }

void TBenchMonitor::Start() { timer_.start(); }

void TBenchMonitor::Stop() { timer_.stop(); }

std::size_t TBenchMonitor::ReadoutFrames() const {
  // 0.34 s at 48000 frames/s, 85 ms at 192000: bins of 3 to 12 Hz, fine enough to tell a
  // two-tone's products apart.
  return kReadoutFrames;
}

void TBenchMonitor::Tick() {
  if (!UpdateSpectrum()) {
    emit nothingPlayed();
    return;
  }
  if (!sinceReadouts_.isValid() || sinceReadouts_.elapsed() >= 1000 / kReadoutsPerSecond) {
    sinceReadouts_.start();
    UpdateReadouts();
  }
}

bool TBenchMonitor::UpdateSpectrum() {
  const std::size_t n = fft_->n;
  const std::size_t bpf = static_cast<std::size_t>(ring_->BytesPerFrame());
  if (ring_->Written() == lastWritten_) return false;
  bytes_.resize(n * bpf);
  if (!ring_->Latest(n, bytes_.data())) return false;
  lastWritten_ = ring_->Written();
  fft_->block.Clear();
  iqtone::measure::AppendFrames(bytes_.data(), n, format_, swap_, fft_->block);
  const auto& iq = fft_->block.iq;
  for (std::size_t i = 0; i < n; ++i) {
    fft_->in[i][0] = iq[i].real() * fft_->window[i];
    fft_->in[i][1] = iq[i].imag() * fft_->window[i];
  }
  fftw_execute(fft_->plan);
  // An average over the last averaging_ spectra, the newest weighing as much as each older one
  // until there are that many; after that an exponential one of the same length.
  ++averaged_;
  const double k = 1.0 / std::min(averaged_, averaging_);
  for (std::size_t i = 0; i < n; ++i) {
    const double p =
        (fft_->out[i][0] * fft_->out[i][0] + fft_->out[i][1] * fft_->out[i][1]) * fft_->norm;
    average_[i] += (p - average_[i]) * k;
  }
  // FFT order to -rate/2 .. +rate/2.
  for (std::size_t i = 0; i < n; ++i) {
    const double p = average_[(i + n / 2) % n];
    dbfs_[i] = static_cast<float>(10.0 * std::log10(std::max(p, 1e-30)));
  }
  emit spectrumReady(dbfs_, rate_);
  return true;
}

bool TBenchMonitor::UpdateReadouts() {
  const std::size_t n = ReadoutFrames();
  const std::size_t bpf = static_cast<std::size_t>(ring_->BytesPerFrame());
  readoutBytes_.resize(n * bpf);
  if (!ring_->Latest(n, readoutBytes_.data())) {
    readoutBytes_.clear();
    return false;
  }
  const iqtone::measure::Report report =
      analyzer_->Analyze(readoutBytes_.data(), n, format_, swap_);
  emit reportReady(report, clipped_ ? clipped_() : 0);
  return true;
}
