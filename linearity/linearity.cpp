/*
 * Does one of three jobs picked by the command line: writes the stimulus of two sines, measures a
 * finished recording, or plays and records live. A plan made from the frequencies, levels and step
 * times drives both rendering and measuring, so a recording has to be measured with the options
 * its stimulus was made with. Both measuring jobs end in the same report step, which puts the
 * curve and plot files in place before it prints. Failures travel up as an exit status, with the
 * message already on standard error.
 */
#include "linearity/linearity.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dsp/precise.h"
#include "fileio/output.h"
#include "fileio/utf8.h"
#include "iqtone/version.h"
#include "linearity/options.h"
#include "loopcal/files.h"
#include "loopcal/linearityplot.h"
#include "loopcal/linearityreport.h"
#include "loopcal/linearityrun.h"
#include "measure/linearity.h"

namespace iqtone::linearity {

namespace {

// Twenty minutes, the limit handed to the reader of recordings.
constexpr double kMaxRecordingSeconds = 1200.0;

// Returns the exit status so that callers can print and leave in one statement. A newline in a
// file name is escaped here, so the message stays one line.
int Fail(const std::string& line) {
  std::fprintf(stderr, "iqtone-linearity: %s\n", fileio::OneLine(line).c_str());
  return 1;
}

// A report that standard output did not take (a full disk, /dev/full) is a failure, not a success.
int Flushed() {
  if (const std::string e = fileio::FlushStandardOutput(); !e.empty()) return Fail(e);
  return 0;
}

// One line on a terminal saying what is going on (nothing when standard error is not one).
class ProgressLine {
 public:
  ProgressLine() : terminal_(::isatty(STDERR_FILENO) == 1) {}
  // Clears the line on every return path, so the shell prompt does not land behind stale progress
  // text.
  ~ProgressLine() { Say(""); }
  void Say(const std::string& what) {
    if (!terminal_) return;
    // Back to the first column, then erase what lies right of the new text: a shorter message
    // leaves no tail of a longer one, and an empty one blanks the line.
    std::fprintf(stderr, "\r%s\x1b[K", what.c_str());
    std::fflush(stderr);
  }

 private:
  bool terminal_;
};

// Shared by the stimulus and the recording, so equal options at an equal rate ask for the same
// steps. Empty on failure, with the reason in error.
std::optional<measure::LinearityPlan> Plan(const Options& o, std::int32_t rate,
                                           std::string& error) {
  return measure::PlanLinearity(rate, o.f1Hz, o.f2Hz, o.fromDbfs, o.toDbfs, o.stepDb, o.stepSeconds,
                                error);
}

int WriteStimulus(const Options& o) {
  // Rate 0 means none was asked for.
  const std::int32_t rate = o.rate != 0 ? o.rate : 48000;
  std::string error;
  const auto plan = Plan(o, rate, error);
  if (!plan) return Fail("cannot make the stimulus: " + error);
  std::vector<double> interleaved;
  for (const auto& z : measure::RenderLinearityStimulus(*plan)) {
    interleaved.push_back(z.imag());  // left: the sines
    interleaved.push_back(z.real());
  }
  std::string wav = calibrate::EncodeWav(interleaved, rate, o.format, error);
  if (!error.empty()) return Fail(error);
  if (const std::string e = fileio::WriteAll({{o.writeStimulus, std::move(wav)}}); !e.empty())
    return Fail(e);
  if (!o.json) {
    // A stimulus on standard output stays whole: the line then goes to standard error.
    std::fprintf(fileio::GoesToStandardOutput(o.writeStimulus) ? stderr : stdout,
                 "Stimulus of %.2f s at %d Hz written to %s: %.1f and %.1f Hz, %zu steps from %.1f "
                 "to %.1f dBFS PEP\n",
                 static_cast<double>(plan->totalFrames) / rate, rate, o.writeStimulus.c_str(),
                 plan->lowerHz, plan->upperHz, plan->drivesDbfsPep.size(),
                 plan->drivesDbfsPep.front(), plan->drivesDbfsPep.back());
  }
  return Flushed();
}

// Writes --curve and --plot, prints the report.
int Report(const Options& o, const measure::LinearityPlan& plan, const measure::LinearityResult& r,
           const std::string& source) {
  // Both files are encoded before either is written, so a plot that fails to encode leaves no new
  // curve behind.
  std::vector<fileio::FileBytes> files;
  if (!o.curve.empty()) files.push_back({o.curve, CurveCsv(r)});
  if (!o.plot.empty()) {
    std::string error;
    std::string png = EncodeLinearityPlot(r, "Linearity of " + source, error);
    if (!error.empty()) return Fail(error);
    files.push_back({o.plot, std::move(png)});
  }
  if (const std::string e = fileio::WriteAll(files); !e.empty()) return Fail(e);
  const std::string report = o.json ? JsonReport(plan, r, source) : TextReport(plan, r, source);
  // A curve or plot on standard output stays whole: the report then goes to standard error.
  const bool fileOnStdout = (!o.curve.empty() && fileio::GoesToStandardOutput(o.curve)) ||
                            (!o.plot.empty() && fileio::GoesToStandardOutput(o.plot));
  std::fputs(report.c_str(), fileOnStdout ? stderr : stdout);
  return Flushed();
}

int FromRecording(const Options& o) {
  ProgressLine line;
  line.Say("Reading " + o.recording + "...");
  const calibrate::Recording rec = calibrate::ReadRecording(o.recording, kMaxRecordingSeconds);
  if (!rec.error.empty()) return Fail(rec.error);
  // A given rate is only a check here, since the plan below is made from the recording's own rate.
  // At another rate the same step time would cover a different number of frames.
  if (o.rate != 0 && rec.rate != o.rate) {
    return Fail("the recording is at " + std::to_string(rec.rate) + " Hz, not the " +
                std::to_string(o.rate) + " Hz asked for; record at the stimulus's rate");
  }
  std::string error;
  const auto plan = Plan(o, rec.rate, error);
  if (!plan) return Fail("cannot measure " + o.recording + ": " + error);
  std::vector<std::complex<float>> iq;
  iq.reserve(rec.frames.size() / 2);
  // Frames are left, right pairs. The i + 1 bound drops an unpaired last value: five values give
  // two complex samples.
  for (std::size_t i = 0; i + 1 < rec.frames.size(); i += 2) {
    iq.emplace_back(static_cast<float>(rec.frames[i + 1]), static_cast<float>(rec.frames[i]));
  }
  line.Say("Measuring " + std::to_string(plan->drivesDbfsPep.size()) + " steps...");
  const measure::LinearityResult result = measure::MeasureLinearity(*plan, iq.data(), iq.size());
  // Blanked before the report is printed, because standard output may be the same terminal.
  line.Say("");
  if (!result.ok) return Fail(CannotMeasure(o.recording, result.error));
  return Report(o, *plan, result, o.recording);
}

// The live sweep's notes on standard error, its progress on the terminal's line.
class LiveLine final : public LiveObserver {
 public:
  explicit LiveLine(ProgressLine& line) : line_(line) {}
  void Stage(calibrate::LiveStage stage) override {
    // Other stages show nothing, so the line keeps what it had.
    if (stage == calibrate::LiveStage::kConnecting) line_.Say(calibrate::StageText(stage));
  }
  void Note(const std::string& line) override {
    std::fprintf(stderr, "iqtone-linearity: %s\n", line.c_str());
  }
  void Progress(std::size_t step, std::size_t steps, double driveDbfsPep) override {
    line_.Say(ProgressText(step, steps, driveDbfsPep));
  }
  void Measuring(std::size_t) override { line_.Say(""); }

 private:
  // Borrowed, so the ProgressLine has to outlive this observer; Live() declares it first for that
  // reason.
  ProgressLine& line_;
};

int Live(const Options& o) {
  ProgressLine line;
  LiveLine observer(line);
  LiveRequest request;
  request.output = o.output;
  request.input = o.input;
  // Passed on even when 0, unlike in WriteStimulus, which settles on 48000 itself.
  request.rate = o.rate;
  // The format option counts only when it was given; otherwise the loop is asked for 32-bit float.
  request.format = o.formatGiven ? o.format : dsp::SampleFormat::kF32;
  request.f1Hz = o.f1Hz;
  request.f2Hz = o.f2Hz;
  request.fromDbfs = o.fromDbfs;
  request.toDbfs = o.toDbfs;
  request.stepDb = o.stepDb;
  request.stepSeconds = o.stepSeconds;
  LiveResult result;
  std::string error;
  if (!RunLive(request, observer, result, error)) return Fail(error);
  // The plan comes back with the result, so the report describes the sweep that was run and not
  // one computed again from the options.
  return Report(o, result.plan, result.result, result.source);
}

}  // namespace

int RunLinearity(int argc, char** argv) {
  const ParseResult r = ParseCommandLine(argc, argv);
  switch (r.action) {
    case Action::kHelp:
      std::fputs(r.help.c_str(), stdout);
      return 0;
    case Action::kVersion:
      std::printf("iqtone-linearity %s\n", IQTONE_VERSION);
      return 0;
    case Action::kError:
      std::fprintf(stderr, "iqtone-linearity: %s\n", fileio::OneLine(r.error).c_str());
      return 2;
    case Action::kRun:
      break;
  }
  // Comes first, so a stimulus request wins over a recording named beside it and skips the checks
  // below.
  if (!r.options.writeStimulus.empty()) return WriteStimulus(r.options);
  // A --curve or --plot that cannot be written is said before a minute of measuring, not after;
  // the files are still put in place only at the end, together.
  for (const std::string* target : {&r.options.curve, &r.options.plot}) {
    // Opened as a trial and dropped at the end of each turn without Finish(), which leaves an
    // existing target as it was. An empty name means the option was not given and is not opened.
    fileio::Output out;
    std::string error;
    if (!target->empty() && !out.Open(*target, error)) return Fail(error);
  }
  return r.options.recording.empty() ? Live(r.options) : FromRecording(r.options);
}

}  // namespace iqtone::linearity
