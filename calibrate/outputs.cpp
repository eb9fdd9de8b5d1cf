#include "calibrate/outputs.h"

#include <cstdio>

#include "loopcal/files.h"

namespace iqtone::calibrate {

int Fail(const std::string& line) {
  std::fprintf(stderr, "iqtone-calibrate: %s\n", line.c_str());
  return 1;
}

std::string WriteCurveAndPlot(const Options& o, int rate, const std::string& csv,
                              const std::vector<PlotCurve>& curves, const std::string& title,
                              std::vector<std::string>& written) {
  if (!o.curve.empty()) {
    if (const std::string e = WriteTextFile(o.curve, csv); !e.empty()) {
      RemoveAll(written);
      return e;
    }
    written.push_back(o.curve);
  }
  if (!o.plot.empty()) {
    if (const std::string e = WritePlot(o.plot, rate, curves, title); !e.empty()) {
      RemoveAll(written);
      return e;
    }
    written.push_back(o.plot);
  }
  return {};
}

void RemoveAll(const std::vector<std::string>& written) {
  for (const std::string& path : written) std::remove(path.c_str());
}

}  // namespace iqtone::calibrate
