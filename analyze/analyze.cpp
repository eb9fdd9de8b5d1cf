/*
 * Takes one run from the command line to the printed report. The stretch that ReadInput selects
 * ends up either in the store or behind a reader that fetches it from the file again, and the
 * analyzer takes both through the same FrameSource interface. Messages go to stderr and the report
 * to stdout, so the report can be piped on undisturbed.
 */
#include "analyze/analyze.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "analyze/input.h"
#include "analyze/options.h"
#include "fileio/output.h"
#include "fileio/utf8.h"
#include "iqtone/version.h"
#include "measure/analyzer.h"
#include "measure/fileframes.h"
#include "measure/report.h"

namespace iqtone::analyze {

namespace {

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "iqtone-analyze: %s\n", fileio::OneLine(message).c_str());
  return status;
}

int Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // Output to a pipe or file is buffered, so a full disk may show up no earlier than this flush;
  // it turns the status into 1.
  if (const std::string e = fileio::FlushStandardOutput(); !e.empty()) return Fail(1, e);
  return 0;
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
      return Fail(2, parsed.error);
    case Action::kAnalyze:
      break;
  }
  const Options& o = parsed.options;
  measure::FrameStore store;
  std::unique_ptr<measure::RereadFrames> again;
  InputInfo info;
  std::string error;
  if (!ReadInput(o, store, info, error, &again)) return Fail(1, error);
  // FileChanged, thrown below, ends in this handler too: a file altered during the measurement
  // gives status 1 and no report.
  try {
    measure::Analyzer analyzer(measure::AnalyzerConfig{.rate = info.rate});
    // The cast gives both arms of the conditional one type, their common base.
    const measure::FrameSource& frames = again ? *again : static_cast<measure::FrameSource&>(store);
    const measure::Report report = analyzer.Analyze(frames);
    // A change after the last frame was read again would still mean readings of another file.
    if (again && !again->Unchanged()) throw measure::FileChanged();
    if (o.json && !fileio::IsValidUtf8(info.name)) {
      std::fputs(
          "iqtone-analyze: the input's name is not UTF-8: the report shows its stray bytes "
          "as U+FFFD\n",
          stderr);
    }
    return Print(o.json ? measure::JsonReport(info, report) : measure::TextReport(info, report));
  } catch (const std::exception& e) {
    return Fail(1, std::string("cannot measure ") + info.name + ": " + e.what());
  }
}

}  // namespace iqtone::analyze
