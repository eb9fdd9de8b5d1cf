#include "remote/analyzermaker.h"

#include <chrono>
#include <vector>

namespace {

// Runs on a thread of its own. The first report at a block length makes that length's plans:
// one on silence makes those of the block the reports are made of.
std::unique_ptr<iqtone::measure::Analyzer> Make(std::int32_t rate, std::size_t frames) {
  iqtone::measure::AnalyzerConfig config;
  config.rate = rate;
  auto analyzer = std::make_unique<iqtone::measure::Analyzer>(config);
  const std::vector<std::uint8_t> silence(frames * 4, 0);
  analyzer->Analyze(silence.data(), frames, iqtone::dsp::SampleFormat::kS16, false);
  return analyzer;
}

}  // namespace

iqtone::measure::Analyzer* AnalyzerMaker::For(std::int32_t rate) {
  if (making_.valid()) {
    if (making_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
    analyzer_ = making_.get();
    analyzerRate_ = makingRate_;
  }
  if (analyzerRate_ == rate) return analyzer_.get();
  analyzer_.reset();
  analyzerRate_ = 0;
  makingRate_ = rate;
  making_ = std::async(std::launch::async, Make, rate, frames_);
  return nullptr;
}
