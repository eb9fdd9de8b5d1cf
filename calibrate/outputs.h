// What both calibrations (from a recording, and live) write besides the report, and how they end.
#pragma once

#include <string>
#include <vector>

#include "calibrate/options.h"
#include "fileio/output.h"
#include "loopcal/plot.h"

namespace iqtone::calibrate {

// Says on standard error which names given (files, devices) hold bytes that are no UTF-8.
void NoteNonUtf8(const Options& o);

// Says line on standard error as the program's one line and returns exit status 1.
int Fail(const std::string& line);

// Adds --curve (csv) and --plot (curves) to files when asked; an empty string on success, else
// one line (the plot could not be made).
std::string AddCurveAndPlot(const Options& o, int rate, const std::string& csv,
                            const std::vector<PlotCurve>& curves, const std::string& title,
                            std::vector<fileio::FileBytes>& files);

// Whether every file the run is to write (-o, --curve, --plot) can be written: an empty string,
// else one line. Nothing is created or changed.
std::string CheckTargets(const Options& o);

// Writes the files together (all or none) and then the report on standard output; the exit
// status, with the one line on standard error after any failure.
int Finish(const std::vector<fileio::FileBytes>& files, const std::string& report);

}  // namespace iqtone::calibrate
