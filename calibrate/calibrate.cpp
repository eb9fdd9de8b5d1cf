#include "calibrate/calibrate.h"

#include <cstdio>
#include <string>
#include <vector>

#include "calibrate/live.h"
#include "calibrate/options.h"
#include "calibrate/outputs.h"
#include "dsp/precise.h"
#include "iqtone/version.h"
#include "loopcal/clips.h"
#include "loopcal/files.h"
#include "loopcal/plot.h"
#include "loopcal/report.h"
#include "loopcal/timestamp.h"
#include "measure/loopprofile.h"
#include "measure/loopresponse.h"
#include "measure/loopstimulus.h"

namespace iqtone::calibrate {

namespace {

constexpr double kMaxRecordingSeconds = 120.0;

int WriteStimulus(const Options& o) {
  const std::int32_t rate = o.rate != 0 ? o.rate : 48000;
  const measure::LoopStimulus s = measure::PlanLoopStimulus(rate, o.levelDbfs);
  std::vector<double> samples = measure::RenderLoopStimulus(s);
  if (const int bits = StimulusDitherBits(o.format); bits > 0) measure::DitherToBits(samples, bits);
  std::string error;
  std::string wav = EncodeWav(samples, rate, o.format, error);
  if (!error.empty()) return Fail(error);
  std::string report;
  if (!o.json) {
    char line[512];
    std::snprintf(line, sizeof line,
                  "Stimulus of %.2f s at %d Hz written to %s: %zu tones from %.0f to %.0f Hz, "
                  "each side in turn\n",
                  static_cast<double>(s.totalFrames) / rate, rate, o.writeStimulus.c_str(),
                  s.toneHz.size(), s.toneHz.front(), s.toneHz.back());
    report = line;
  }
  return Finish({{o.writeStimulus, std::move(wav)}}, report);
}

int Fit(const Options& o) {
  NoteNonUtf8(o);
  const Recording rec = ReadRecording(o.recording, kMaxRecordingSeconds);
  if (!rec.error.empty()) return Fail(rec.error);
  if (o.rate != 0 && rec.rate != o.rate)
    return Fail("The recording is at " + std::to_string(rec.rate) + " Hz, the stimulus at " +
                std::to_string(o.rate) + " Hz");
  if (!dsp::IsPreciseRate(rec.rate))
    return Fail("The recording's rate of " + std::to_string(rec.rate) +
                " Hz is not one the stimulus is made at");
  const measure::LoopStimulus s = measure::PlanLoopStimulus(rec.rate, o.levelDbfs);
  measure::LoopLimits limits;
  limits.targetDbc = o.targetDbc;
  const measure::LoopMeasurement m =
      measure::MeasureLoop(s, rec.frames.data(), rec.frames.size() / 2, limits);
  if (!m.ok) return Fail(m.error);
  const measure::CalibrationProfile p =
      measure::ProfileFrom(m, rec.rate, "stimulus", o.recording, NowUtc());
  if (const std::string e = measure::CheckProfile(p); !e.empty())
    return Fail("The measurement makes no valid profile: " + e);
  std::vector<fileio::FileBytes> files{{o.profile, measure::ProfileToJson(p)}};
  if (const std::string e =
          AddCurveAndPlot(o, rec.rate, CurveCsv(m), FitCurves(m, rec.rate, o.targetDbc),
                          "Image of a clean tone through the loop, " + o.recording, files);
      !e.empty())
    return Fail(e);
  return Finish(files, o.json ? JsonReport(m, rec.rate, o.profile)
                              : TextReport(m, rec.rate, o.profile, nullptr, o.verbose));
}

}  // namespace

int RunCalibrate(int argc, char** argv) {
  const ParseResult r = ParseCommandLine(argc, argv);
  switch (r.action) {
    case Action::kHelp:
      return Finish({}, r.help);
    case Action::kVersion:
      return Finish({}, std::string("iqtone-calibrate ") + IQTONE_VERSION + "\n");
    case Action::kError:
      Fail(r.error);
      return 2;
    case Action::kRun:
      break;
  }
  // Standard output may be a closed pipe: that is a failed write, said in one line, not a
  // silent death by SIGPIPE.
  fileio::InstallInterruptCleanup("iqtone-calibrate", true);
  if (!r.options.writeStimulus.empty()) return WriteStimulus(r.options);
  return r.options.recording.empty() ? CalibrateLive(r.options) : Fit(r.options);
}

}  // namespace iqtone::calibrate
