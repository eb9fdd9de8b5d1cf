// What a marker on the live spectrum reads: the nearest line to where it is put. A line the
// measurement's report names (a tone, an image, a product, a harmonic's spur) is read as the
// report reads it over the whole readout block, so the marker and iqtone-analyze agree on the
// same frames; anything else is the spectrum's own peak there, interpolated between bins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measure/analyzer.h"

namespace iqtone::measure {

struct MarkerReading {
  double freqHz = 0;
  double levelDbfs = 0;
  // Against the strongest tone of the report; empty without a tone.
  std::optional<double> dbc;
  std::string what;  // "tone 1", "image of tone 2", "IMD3 lower", "spur", "peak"
};

// The lines of a report, strongest first: its tones, their images, the products and the spur.
std::vector<MarkerReading> ReportLines(const Report& report);

// The line nearest clickHz within snapHz: one of the report's lines, else the highest bin of the
// centred spectrum (power per bin, -rate/2 first) within snapHz, its peak found by fitting a
// parabola through it and its neighbours in dB. Empty when neither has anything there.
std::optional<MarkerReading> MarkerAt(const Report& report, const std::vector<double>& centred,
                                      std::int32_t rate, double clickHz, double snapHz);
// The same over bins of a span (a zoom): bins[i] at firstHz + i binHz.
std::optional<MarkerReading> MarkerAt(const Report& report, const std::vector<double>& bins,
                                      double firstHz, double binHz, double clickHz, double snapHz);

// "Marker to peak": the strongest line; "next peak": the line after `from` in the order of
// level (the first one weaker than it when it is no line of the report). The report's lines
// only, the way an analyzer's peak search skips the noise.
std::optional<MarkerReading> PeakLine(const Report& report);
std::optional<MarkerReading> NextPeakLine(const Report& report, const MarkerReading& from);

}  // namespace iqtone::measure
