/*
 * Turns the command line into one of three jobs and returns the exit status: write the stimulus to
 * a WAV file, fit a recording of it, or calibrate live. The first two share no data: each plans
 * the stimulus anew from a rate and a level, so both runs need the same level for their plans to
 * agree. Helpers report errors as strings, empty on success, which go through Fail.
 */
#include "calibrate/calibrate.h"

#include <cstdio>
#include <string>
#include <vector>

#include "calibrate/live.h"
#include "calibrate/options.h"
#include "calibrate/outputs.h"
#include "dsp/precise.h"
#include "iqtone/version.h"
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
  // Rate 0 means none was given: writing falls back to 48000, while Fit takes the recording's own
  // rate and skips the comparison.
  const std::int32_t rate = o.rate != 0 ? o.rate : 48000;
  const measure::LoopStimulus s = measure::PlanLoopStimulus(rate, o.levelDbfs);
  if (const std::string e =
          WriteWav(o.writeStimulus, measure::RenderLoopStimulus(s), rate, o.format);
      !e.empty())
    return Fail(e);
  if (!o.json) {
    std::printf(
        "Stimulus of %.2f s at %d Hz written to %s: %zu tones from %.0f to %.0f Hz, each "
        "side in turn\n",
        static_cast<double>(s.totalFrames) / rate, rate, o.writeStimulus.c_str(), s.toneHz.size(),
        s.toneHz.front(), s.toneHz.back());
  }
  return 0;
}

int Fit(const Options& o) {
  const Recording rec = ReadRecording(o.recording, kMaxRecordingSeconds);
  if (!rec.error.empty()) return Fail(rec.error);
  if (o.rate != 0 && rec.rate != o.rate)
    return Fail("The recording is at " + std::to_string(rec.rate) + " Hz, the stimulus at " +
                std::to_string(o.rate) + " Hz");
  // Must precede the planning below, which uses the recording's rate even when no rate was given.
  if (!dsp::IsPreciseRate(rec.rate))
    return Fail("The recording's rate of " + std::to_string(rec.rate) +
                " Hz is not one the stimulus is made at");
  const measure::LoopStimulus s = measure::PlanLoopStimulus(rec.rate, o.levelDbfs);
  measure::LoopLimits limits;
  limits.targetDbc = o.targetDbc;
  // Samples are interleaved in pairs, so half the count is the frames: 960000 values are 480000
  // frames, 10 s at 48000 Hz.
  const measure::LoopMeasurement m =
      measure::MeasureLoop(s, rec.frames.data(), rec.frames.size() / 2, limits);
  if (!m.ok) return Fail(m.error);
  const measure::CalibrationProfile p =
      measure::ProfileFrom(m, rec.rate, "stimulus", o.recording, NowUtc());
  std::vector<std::string> written;
  if (const std::string e =
          WriteCurveAndPlot(o, rec.rate, CurveCsv(m), {ImageBeforeCurve(m.points)},
                            "Image of a clean tone through the loop, " + o.recording, written);
      !e.empty())
    return Fail(e);
  // The profile comes last; if it fails, the curve and plot files go too, leaving no results
  // without their profile.
  if (const std::string e = WriteTextFile(o.profile, measure::ProfileToJson(p)); !e.empty()) {
    RemoveAll(written);
    return Fail(e);
  }
  const std::string report =
      o.json ? JsonReport(m, rec.rate, o.profile) : TextReport(m, rec.rate, o.profile);
  std::fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace

int RunCalibrate(int argc, char** argv) {
  const ParseResult r = ParseCommandLine(argc, argv);
  switch (r.action) {
    case Action::kHelp:
      std::fputs(r.help.c_str(), stdout);
      return 0;
    case Action::kVersion:
      std::printf("iqtone-calibrate %s\n", IQTONE_VERSION);
      return 0;
    case Action::kError:
      std::fprintf(stderr, "iqtone-calibrate: %s\n", r.error.c_str());
      return 2;
    case Action::kRun:
      break;
  }
  // Tested first, so a stimulus path wins over a recording when both are set.
  if (!r.options.writeStimulus.empty()) return WriteStimulus(r.options);
  return r.options.recording.empty() ? CalibrateLive(r.options) : Fit(r.options);
}

}  // namespace iqtone::calibrate
