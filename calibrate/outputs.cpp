/*
 * Holds the common start and end of a calibration: a warning about names, a trial of the output
 * files, and the final write with its exit status. AddCurveAndPlot only gathers bytes in memory;
 * Finish hands the whole list to fileio::WriteAll. Errors travel as strings, empty for success,
 * until Fail turns one into a line and status 1.
 */
#include "calibrate/outputs.h"

#include <cstdio>
#include <utility>

#include "fileio/utf8.h"

namespace iqtone::calibrate {

void NoteNonUtf8(const Options& o) {
  const std::pair<const std::string*, const char*> names[] = {{&o.recording, "recording"},
                                                              {&o.profile, "profile"},
                                                              {&o.output, "output device"},
                                                              {&o.input, "input device"}};
  for (const auto& [name, what] : names) {
    if (fileio::IsValidUtf8(*name)) continue;
    std::fprintf(stderr,
                 "iqtone-calibrate: the %s's name is not UTF-8: the profile and the JSON report "
                 "show its stray bytes as U+FFFD\n",
                 what);
  }
}

int Fail(const std::string& line) {
  std::fprintf(stderr, "iqtone-calibrate: %s\n", fileio::OneLine(line).c_str());
  return 1;
}

// The plot is encoded here, so a drawing error shows before Finish writes. On such an error the
// curve may already be in files.
std::string AddCurveAndPlot(const Options& o, int rate, const std::string& csv,
                            const std::vector<PlotCurve>& curves, const std::string& title,
                            std::vector<fileio::FileBytes>& files) {
  if (!o.curve.empty()) files.push_back({o.curve, csv});
  if (!o.plot.empty()) {
    std::string error;
    std::string png = EncodePlot(rate, curves, title, error);
    if (!error.empty()) return error;
    files.push_back({o.plot, std::move(png)});
  }
  return {};
}

// Opens each target without giving it data and stops at the first error; out lives for one turn of
// the loop.
std::string CheckTargets(const Options& o) {
  for (const std::string* target : {&o.profile, &o.curve, &o.plot}) {
    if (target->empty()) continue;
    fileio::Output out;
    std::string error;
    if (!out.Open(*target, error)) return error;
  }
  return {};
}

int Finish(const std::vector<fileio::FileBytes>& files, const std::string& report) {
  if (const std::string e = fileio::WriteAll(files); !e.empty()) return Fail(e);
  // A file on standard output stays whole: the report then goes beside it, on standard error.
  bool fileOnStdout = false;
  for (const fileio::FileBytes& f : files)
    fileOnStdout = fileOnStdout || fileio::GoesToStandardOutput(f.target);
  std::fputs(report.c_str(), fileOnStdout ? stderr : stdout);
  // The flush is checked too: if it fails, the status is 1 although the files are written.
  if (const std::string e = fileio::FlushStandardOutput(); !e.empty()) return Fail(e);
  return 0;
}

}  // namespace iqtone::calibrate
