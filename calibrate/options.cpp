/*
 * Turns the argument vector into Options and an action to take. CLI11 and the validators of the
 * cli library judge each option alone; the checks after the parse judge them together, because
 * writing a stimulus, fitting a recording and calibrating live need different ones. A refusal sets
 * result.error and returns with the action still at its default kError, so kRun is reached only
 * when every check has passed.
 */
#include "calibrate/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "cli/commandline.h"
#include "dsp/precise.h"

namespace iqtone::calibrate {

namespace {

constexpr const char* kDescription =
    "Measures a loop (an I/Q sound card, a receiver or a transmitter with its monitor) from a\n"
    "recording of a stimulus played through it, and writes the calibration profile whose\n"
    "correction of the right channel nulls the image at every frequency of the band\n"
    "(iqtone-render --precise --profile). Left = sines, right = cosines: a positive frequency\n"
    "has the right channel a quarter period ahead.";

constexpr const char* kFooter =
    "\nExamples:\n"
    "  iqtone-calibrate --output alsa_output.usb-card --input alsa_input.usb-card -o card.json\n"
    "  iqtone-calibrate --write-stimulus stim.wav --rate 96000 --format s24\n"
    "  (play stim.wav through the loop and record what comes back as rec.wav)\n"
    "  iqtone-calibrate --recording rec.wav -o card.json --curve card.csv --plot card.png\n"
    "\n"
    "Live, the stimulus is played on SINK while SOURCE is recorded, the profile written, then\n"
    "check tones between the grid points are played without and with the correction and the\n"
    "image of each is printed.\n"
    "The recording may start with silence or other sound (up to a few seconds) and go on after\n"
    "the stimulus; its clock may be off the player's by a few hundred ppm.\n"
    "Exit status: 0 done, 1 the loop or a file is not usable (nothing is written), 2 bad command\n"
    "line.";

// Compares the last four characters in lower case, so "card.PNG" passes. A shorter path is turned
// away first: size() - 4 would wrap round to a huge position and substr would throw.
bool EndsInPng(const std::string& path) {
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  for (char& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return end == ".png";
}

}  // namespace

// The options are bound to fields of o, a reference into result, so the parse fills the result in
// place. What is not given keeps its default from Options; for the names of files and devices,
// empty means not given.
ParseResult ParseCommandLine(int argc, const char* const* argv) {
  ParseResult result;
  Options& o = result.options;
  CLI::App app{kDescription, "iqtone-calibrate"};
  app.footer(kFooter);
  app.get_formatter()->column_width(26);
  bool version = false;
  std::string format;
  auto* write =
      app.add_option("--write-stimulus", o.writeStimulus, "write the stimulus to FILE.wav")
          ->type_name("FILE");
  // oneOf compares text, so the rates are turned into words. The check sees what was typed, before
  // it becomes a number: "48000.0" is refused even where 48000 is allowed.
  std::vector<std::string> rates;
  for (std::int32_t r : dsp::kPreciseRates) rates.push_back(std::to_string(r));
  app.add_option("--output", o.output, "live: play on this device of the sound server")
      ->type_name("SINK");
  app.add_option("--input", o.input, "live: record this device of the sound server")
      ->type_name("SOURCE");
  app.add_option("--rate", o.rate,
                 "the stimulus's rate (default 48000; a fit: the file's; live: the input's)")
      ->type_name("R")
      ->check(cli::oneOf(rates));
  auto* fmt = app.add_option("--format", format,
                             "the stimulus file's samples (default s24; live: the devices', f32)")
                  ->type_name("s16|s24|s32|f32")
                  ->check(cli::oneOf({"s16", "s24", "s32", "f32"}));
  app.add_option("--level", o.levelDbfs, "the stimulus's peak in dBFS, -60 to 0 (default -6)")
      ->type_name("DBFS")
      ->check(cli::range(-60.0, 0.0, "dBFS"));
  auto* rec = app.add_option("--recording", o.recording, "fit a profile from this recording")
                  ->type_name("FILE");
  app.add_option("-o", o.profile, "the profile to write (JSON)")->type_name("PROFILE");
  app.add_option("--curve", o.curve, "also write the measured response and image as CSV")
      ->type_name("FILE.csv");
  app.add_option("--plot", o.plot, "also draw the image against frequency as a PNG")
      ->type_name("FILE.png");
  app.add_option("--target", o.targetDbc,
                 "the image to reach, dBc (default -90); a loop too noisy for it is refused")
      ->type_name("DBC")
      ->check(cli::range(-150.0, -20.0, "dBc"));
  app.add_flag("--json", o.json, "print one JSON object instead of the report");
  app.add_flag("--verbose", o.verbose, "live: print every check tone, not the summary per band");
  app.add_flag("--version", version, "show the version and exit");
  app.set_help_flag("-h,--help", "show this text and exit");
  // CLI11 itself refuses this pair, which is why the checks below do not look for it, while they
  // do look for live mixed with either of the two.
  write->excludes(rec);

  std::string said;
  // version goes in by reference, since it is filled only during the parse. What said holds
  // depends on the answer: the help text or the refusal.
  switch (cli::parse(app, argc, argv, version, said)) {
    case cli::Request::kHelp:
      result.action = Action::kHelp;
      result.help = said;
      return result;
    case cli::Request::kVersion:
      result.action = Action::kVersion;
      return result;
    case cli::Request::kRefused:
      result.error = said;
      return result;
    case cli::Request::kRun:
      break;
  }
  // A range check lets "nan" through: it compares false with both ends.
  if (!std::isfinite(o.levelDbfs) || !std::isfinite(o.targetDbc)) {
    result.error = "--level and --target take numbers";
    return result;
  }
  // Refused here, before a run has begun, and not after a whole measurement.
  if (!o.plot.empty() && !EndsInPng(o.plot)) {
    result.error = "--plot draws a PNG image; give a name ending in .png, not " + o.plot;
    return result;
  }
  // The value alone cannot tell a typed s24 from the default s24. The live run needs to know,
  // because it uses f32 unless a format was given.
  o.formatGiven = fmt->count() > 0;
  if (o.formatGiven) o.format = *dsp::ParseSampleFormat(format);
  // One device name is enough to count as live, so that half a pair gets its own message below and
  // not "nothing to do".
  const bool live = !o.output.empty() || !o.input.empty();
  if (live && (o.output.empty() || o.input.empty())) {
    result.error = "--output and --input go together";
    return result;
  }
  if (live && (!o.writeStimulus.empty() || !o.recording.empty())) {
    result.error = "--output and --input calibrate live: not with --write-stimulus or --recording";
    return result;
  }
  // Reached by an empty command line and also by one with only modifiers, such as --rate 48000 or
  // --json.
  if (o.writeStimulus.empty() && o.recording.empty() && !live) {
    result.error =
        "nothing to do: give --write-stimulus FILE, --recording FILE -o PROFILE or --output "
        "SINK --input SOURCE -o PROFILE";
    return result;
  }
  if ((!o.recording.empty() || live) && o.profile.empty()) {
    result.error =
        std::string(live ? "--output and --input need" : "--recording needs") + " -o PROFILE";
    return result;
  }
  // Writing the stimulus measures nothing, so there is no profile, curve or plot to write.
  // --target and --json are not refused here.
  if (!o.writeStimulus.empty() && (!o.profile.empty() || !o.curve.empty() || !o.plot.empty())) {
    result.error = "-o, --curve and --plot go with --recording or --output";
    return result;
  }
  result.action = Action::kRun;
  return result;
}

}  // namespace iqtone::calibrate
