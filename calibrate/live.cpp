#include "calibrate/live.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "calibrate/outputs.h"
#include "loopcal/liverun.h"
#include "loopcal/report.h"

namespace iqtone::calibrate {

namespace {

// The command line's side of the run: one line on a terminal saying what is going on (nothing
// when standard error is not one), the notes on standard error, and the profile kept as soon as
// it is fitted, to be written with the other files once the check has passed.
class CommandLine final : public LiveObserver {
 public:
  explicit CommandLine(const std::string& profile)
      : profile_(profile), terminal_(::isatty(STDERR_FILENO) == 1) {}
  ~CommandLine() override { Say(""); }

  void Stage(LiveStage stage) override { Say(StageText(stage)); }
  void Note(const std::string& line) override {
    std::fprintf(stderr, "iqtone-calibrate: %s\n", line.c_str());
  }
  std::string Fitted(const measure::CalibrationProfile& p) override {
    files.push_back({profile_, measure::ProfileToJson(p)});
    return {};
  }
  void Say(const char* what) {
    if (!terminal_) return;
    std::fprintf(stderr, "\r%s\x1b[K", what);
    std::fflush(stderr);
  }

  std::vector<fileio::FileBytes> files;

 private:
  const std::string profile_;
  bool terminal_;
};

// The check's images with the target and the measurement's floor to read them against.
std::vector<PlotCurve> LiveCurves(const Options& o, const LiveResult& result) {
  std::vector<PlotCurve> curves = CheckCurves(result.check);
  curves.push_back(FloorCurve(result.measurement.points));
  curves.push_back(TargetLine(result.rate, o.targetDbc));
  return curves;
}

}  // namespace

int CalibrateLive(const Options& o) {
  // A file that cannot be written fails the run before any sound is played.
  if (const std::string e = CheckTargets(o); !e.empty()) return Fail(e);
  NoteNonUtf8(o);
  CommandLine line(o.profile);
  LiveRequest request;
  request.output = o.output;
  request.input = o.input;
  request.rate = o.rate;
  request.format = o.formatGiven ? o.format : dsp::SampleFormat::kF32;
  request.levelDbfs = o.levelDbfs;
  request.targetDbc = o.targetDbc;
  LiveResult result;
  std::string error;
  // The streams and their event loop are gone when it returns, so the plot may make the
  // application object it needs.
  const bool done = RunLive(request, line, result, error);
  line.Say("");
  if (!done) return Fail(error);
  if (const std::string e =
          AddCurveAndPlot(o, result.rate, CheckCsv(result.check), LiveCurves(o, result),
                          CheckTitle(o.output, o.input), line.files);
      !e.empty())
    return Fail(e);
  return Finish(line.files,
                o.json ? JsonReport(result.measurement, result.rate, o.profile, &result.check)
                       : TextReport(result.measurement, result.rate, o.profile, &result.check,
                                    o.verbose));
}

}  // namespace iqtone::calibrate
