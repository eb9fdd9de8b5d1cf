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
  // Spectra of the old layout are not of this stream; a span is of one rate's band.
  spectrum_.Clear();
  lastWritten_ = 0;
  if (zoom_ && zoom_->Design().rate != rate) zoomSpan_ = 0;
  SetZoom(zoomCentre_, zoomSpan_);
}

void TBenchMonitor::SetZoom(double centreHz, double spanHz) {
  zoomCentre_ = centreHz;
  zoomSpan_ = spanHz > 0 && spanHz < rate_ ? spanHz : 0;
  if (zoomSpan_ == 0) {
    zoom_.reset();
    lastWritten_ = 0;  // the whole band at once, not at the next frames
    return;
  }
  zoom_ = std::make_unique<iqtone::measure::ZoomSpectrum>(
      iqtone::measure::DesignZoom(rate_, centreHz, zoomSpan_));
  zoom_->SetAveraging(averaging_);
  zoom_->SetHold(hold_);
  zoomFresh_ = true;
}

void TBenchMonitor::SetRing(const iqtone::dsp::FrameRing* ring,
                            std::function<std::uint64_t()> clipped) {
  ring_ = ring;
  clipped_ = std::move(clipped);
}

void TBenchMonitor::SetAveraging(int spectra) {
  averaging_ = spectra;
  spectrum_.SetAveraging(spectra);
  if (zoom_) zoom_->SetAveraging(spectra);
}

void TBenchMonitor::SetHold(iqtone::measure::TraceHold hold) {
  hold_ = hold;
  spectrum_.SetHold(hold);
  if (zoom_) zoom_->SetHold(hold);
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

void TBenchMonitor::FeedZoom() {
  const std::size_t bpf = static_cast<std::size_t>(ring_->BytesPerFrame());
  // The producer may queue more between the count and the copy: then count again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint64_t written = ring_->Written();
    std::size_t count = 0;
    if (!zoomFresh_ && written >= zoomFed_ && written - zoomFed_ <= ring_->Capacity()) {
      count = static_cast<std::size_t>(written - zoomFed_);
    } else {
      // A new zoom, a restarted ring, or one that ran past what was fed: from what it holds.
      zoom_->Clear();
      zoomFresh_ = true;
      count = static_cast<std::size_t>(std::min<std::uint64_t>(written, ring_->Capacity()));
    }
    if (count == 0) return;
    bytes_.resize(count * bpf);
    std::uint64_t end = 0;
    if (!ring_->Latest(count, bytes_.data(), &end)) {
      // Fewer joined frames than that (a gap): from the next frames on.
      zoom_->Clear();
      zoomFed_ = written;
      zoomFresh_ = false;
      return;
    }
    if (end != written) continue;
    zoomFed_ = end;
    zoomFresh_ = false;
    zoomBlock_.Clear();
    iqtone::measure::AppendFrames(bytes_.data(), count, format_, swap_, zoomBlock_);
    zoom_->Feed(zoomBlock_.iq.data(), count);
    return;
  }
}

bool TBenchMonitor::UpdateZoom() {
  if (ring_->Written() == zoomFed_ && !zoomFresh_) return false;
  FeedZoom();
  if (!zoom_->Update()) return true;  // still filling: frames did come
  emit spectrumReady(zoom_->Power(), rate_, zoom_->FirstHz(), zoom_->BinHz());
  return true;
}

bool TBenchMonitor::UpdateSpectrum() {
  if (zoom_) return UpdateZoom();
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
  emit spectrumReady(spectrum_.Power(), rate_, -rate_ / 2.0,
                     static_cast<double>(rate_) / static_cast<double>(n));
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
