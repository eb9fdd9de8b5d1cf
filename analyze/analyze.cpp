#include "analyze/analyze.h"

#include <cstdio>
#include <exception>
#include <string>

#include "analyze/input.h"
#include "analyze/options.h"
#include "iqtone/version.h"
#include "measure/analyzer.h"
#include "measure/report.h"

namespace iqtone::analyze {

namespace {

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "iqtone-analyze: %s\n", message.c_str());
  return status;
}

int Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int RunAnalyzer(int argc, const char* const* argv) {
  const ParseResult parsed = ParseCommandLine(argc, argv);
  switch (parsed.action) {
    case Action::kHelp:
      return Print(parsed.help);
    case Action::kVersion:
      return Print(std::string("iqtone-analyze ") + IQTONE_VERSION + "\n");
    case Action::kError:
      return Fail(2, parsed.error + " (see --help)");
    case Action::kAnalyze:
      break;
  }
  const Options& o = parsed.options;
  measure::IqBlock block;
  InputInfo info;
  std::string error;
  if (!ReadInput(o, block, info, error)) return Fail(1, error);
  try {
    measure::Analyzer analyzer(measure::AnalyzerConfig{.rate = info.rate});
    const measure::Report report = analyzer.Analyze(block);
    return Print(o.json ? measure::JsonReport(info, report) : measure::TextReport(info, report));
  } catch (const std::exception& e) {
    return Fail(1, std::string("cannot measure ") + info.name + ": " + e.what());
  }
}

}  // namespace iqtone::analyze
