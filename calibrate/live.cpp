#include "calibrate/live.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "calibrate/outputs.h"
#include "loopcal/files.h"
#include "loopcal/liverun.h"
#include "loopcal/report.h"

namespace iqtone::calibrate {

namespace {

// The command line's side of the run: one line on a terminal saying what is going on (nothing
// when standard error is not one), the notes on standard error, and the profile written as soon
// as it is fitted (noted in written, to be removed again if the check fails).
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
    std::string error = WriteTextFile(profile_, measure::ProfileToJson(p));
    if (error.empty()) written.push_back(profile_);
    return error;
  }
  void Say(const char* what) {
    if (!terminal_) return;
    std::fprintf(stderr, "\r%s\x1b[K", what);
    std::fflush(stderr);
  }

  std::vector<std::string> written;

 private:
  const std::string profile_;
  bool terminal_;
};

}  // namespace

int CalibrateLive(const Options& o) {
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
  if (!done) {
    RemoveAll(line.written);
    return Fail(error);
  }
  if (const std::string e =
          WriteCurveAndPlot(o, result.rate, CheckCsv(result.check), CheckCurves(result.check),
                            CheckTitle(o.output, o.input), line.written);
      !e.empty())
    return Fail(e);
  const std::string report =
      o.json ? JsonReport(result.measurement, result.rate, o.profile, &result.check)
             : TextReport(result.measurement, result.rate, o.profile, &result.check);
  std::fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace iqtone::calibrate
