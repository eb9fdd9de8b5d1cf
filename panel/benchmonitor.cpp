#include "panel/benchmonitor.h"

#include <algorithm>

TBenchMonitor::TBenchMonitor(const iqtone::dsp::FrameRing* ring,
                             std::function<std::uint64_t()> clipped, QObject* parent)
    : QObject(parent), ring_(ring), clipped_(std::move(clipped)) {
  spectrum_.SetAveraging(kDefaultAveraging);
  block_.iq.reserve(kSpectrumPoints);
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
  // Spectra of the old layout are not of this stream.
  spectrum_.Clear();
  lastWritten_ = 0;
}

void TBenchMonitor::SetRing(const iqtone::dsp::FrameRing* ring,
                            std::function<std::uint64_t()> clipped) {
  ring_ = ring;
  clipped_ = std::move(clipped);
}

void TBenchMonitor::SetAveraging(int spectra) { spectrum_.SetAveraging(spectra); }

void TBenchMonitor::SetHold(iqtone::measure::TraceHold hold) { spectrum_.SetHold(hold); }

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
  const std::size_t n = spectrum_.Size();
  const std::size_t bpf = static_cast<std::size_t>(ring_->BytesPerFrame());
  if (ring_->Written() == lastWritten_) return false;
  bytes_.resize(n * bpf);
  if (!ring_->Latest(n, bytes_.data())) return false;
  lastWritten_ = ring_->Written();
  block_.Clear();
  iqtone::measure::AppendFrames(bytes_.data(), n, format_, swap_, block_);
  // A plain mean of the last few spectra: after that many, nothing of an older stream is left
  // (an exponential average would keep drawing the stream from before a change, the bench's
  // opening crossfade included, for many seconds, tens of dB above the floor).
  spectrum_.Add(block_.iq.data());
  emit spectrumReady(spectrum_.Power(), rate_);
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
