// The measurement's analyzer for a rate, made on a thread of its own: its tables and plans for a
// high rate take tens of milliseconds, which a client changing the rate over and over would take
// from the window's thread. One is made at a time, so a flood of changes costs no more than one
// thread either; a report waits for it as it waits for fresh frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>

#include "measure/analyzer.h"

class AnalyzerMaker {
 public:
  // frames: the block length the reports are made of, whose plans are made beforehand too.
  explicit AnalyzerMaker(std::size_t frames) : frames_(frames) {}
  // The analyzer for rate; null while it is being made (then it is asked again later).
  iqtone::measure::Analyzer* For(std::int32_t rate);

 private:
  std::size_t frames_;
  std::unique_ptr<iqtone::measure::Analyzer> analyzer_;
  std::int32_t analyzerRate_ = 0;
  std::future<std::unique_ptr<iqtone::measure::Analyzer>> making_;
  std::int32_t makingRate_ = 0;
};
