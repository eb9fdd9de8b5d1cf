/*
 * Turns the argument list into a ParseResult. ParseCommandLine binds the parser's options straight
 * to the fields of the result's Options, so the initial values there stay for whatever is not
 * given. Single values are checked inside the parser; checks that span several values follow, in
 * order: the tones, the drive range, then ModeError's demand for exactly one job. The action
 * starts as kError and becomes kRun at the very end, so an early return with just a message is a
 * refusal.
 */
#include "linearity/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <vector>

#include "cli/commandline.h"
#include "dsp/precise.h"
#include "measure/linearity.h"

namespace iqtone::linearity {

namespace {

constexpr const char* kDescription =
    "Measures how a loop's intermodulation grows with drive (a transmitter with its monitor\n"
    "receiver, or a card's output and input): a two-tone whose level rises in steps is played\n"
    "through it, and for each step the tones as they came back, the gain (AM/AM) and phase\n"
    "(AM/PM) against the lowest steps, and IMD3, IMD5 and IMD7 in dBc and in dB below PEP are\n"
    "reported; then the 1 dB compression point and the third-order intercept, input-referred.\n"
    "Drive is the stimulus's peak envelope power in dBFS; each tone is 6.02 dB below it.";

constexpr const char* kFooter =
    "\nExamples:\n"
    "  iqtone-linearity --output alsa_output.usb-card --input alsa_input.usb-card --plot tx.png\n"
    "  iqtone-linearity --write-stimulus stim.wav --rate 48000 --tones 700,1900\n"
    "  (play stim.wav through the loop and record what comes back as rec.wav)\n"
    "  iqtone-linearity --recording rec.wav --json --curve tx.csv --plot tx.png\n"
    "\n"
    "The recording may start with silence or other sound and go on after the stimulus; give the\n"
    "same --tones, --from, --to, --step-db and --step-seconds as for the stimulus.\n"
    "The intercept is fitted over the lowest steps where IMD3 rises 3 dB per dB; without such\n"
    "steps none is given, and the report says why.\n"
    "Exit status: 0 done, 1 the loop or a file is not usable (nothing is written), 2 bad command\n"
    "line.";

// "F1,F2": two numbers in Hz.
bool ParseTones(const std::string& text, double& f1, double& f2) {
  // The first comma splits the text, and each half must be a number to its last character:
  // "700,1900,5" fails because the second half stops at its own comma. f1 and f2 may already be
  // overwritten when this returns false, so they are not to be used then.
  const auto comma = text.find(',');
  if (comma == std::string::npos) return false;
  try {
    std::size_t used = 0;
    // stod throws when the text does not start with a number or the number is out of range; the
    // catch turns both into false. For "700Hz,1900" used is 3 but comma is 5, so trailing letters
    // are refused.
    f1 = std::stod(text.substr(0, comma), &used);
    if (used != comma) return false;
    const std::string rest = text.substr(comma + 1);
    f2 = std::stod(rest, &used);
    // stod also reads "inf" and "nan", hence the finite checks.
    return used == rest.size() && std::isfinite(f1) && std::isfinite(f2) && f1 != f2;
  } catch (const std::exception&) {
    return false;
  }
}

// live means at least one device was named. Half a pair is tested first, so --output alone is told
// about its missing partner and not about the number of jobs. An empty string means the
// combination can run.
std::string ModeError(const Options& o, bool live) {
  if (live && (o.output.empty() || o.input.empty())) {
    return "--output and --input go together: a live run plays on one and records the other; "
           "give both";
  }
  // Each job adds one: --recording together with --output and --input gives 2 and is refused.
  const int modes =
      (o.writeStimulus.empty() ? 0 : 1) + (o.recording.empty() ? 0 : 1) + (live ? 1 : 0);
  if (modes == 0) {
    return "nothing to do: give --write-stimulus FILE, --recording FILE or --output SINK "
           "--input SOURCE";
  }
  if (modes > 1) {
    return "more than one thing to do: --write-stimulus, --recording and --output/--input "
           "each run alone; give one of them";
  }
  // Exactly one job is left here, so a stimulus file to write means there is no measurement to
  // draw or list.
  if (!o.writeStimulus.empty() && (!o.curve.empty() || !o.plot.empty())) {
    return "--curve and --plot describe a measurement: they go with --recording or --output; "
           "leave them out when writing the stimulus";
  }
  return {};
}

}  // namespace

ParseResult ParseCommandLine(int argc, const char* const* argv) {
  ParseResult result;
  Options& o = result.options;
  CLI::App app{kDescription, "iqtone-linearity"};
  app.footer(kFooter);
  app.get_formatter()->column_width(26);
  bool version = false;
  std::string format;
  std::string tones;
  app.add_option("--write-stimulus", o.writeStimulus, "write the stepped two-tone to FILE.wav")
      ->type_name("FILE");
  app.add_option("--output", o.output, "live: play on this device of the sound server")
      ->type_name("SINK");
  app.add_option("--input", o.input, "live: record this device of the sound server")
      ->type_name("SOURCE");
  std::vector<std::string> rates;
  for (std::int32_t r : dsp::kPreciseRates) rates.push_back(std::to_string(r));
  app.add_option("--rate", o.rate,
                 "the stimulus's rate (default 48000; a recording: its own; live: the input's)")
      ->type_name("R")
      ->check(cli::oneOf(rates));
  // The pointer is kept so that count() can tell a given s24 from the default s24 after parsing.
  auto* fmt = app.add_option("--format", format,
                             "the stimulus file's samples (default s24; live: the devices', f32)")
                  ->type_name("s16|s24|s32|f32")
                  ->check(cli::oneOf({"s16", "s24", "s32", "f32"}));
  app.add_option("--tones", tones, "the two tones in Hz, either sign (default 700,1900)")
      ->type_name("F1,F2");
  const auto drive = cli::range(measure::kMinDriveDbfsPep, 0.0, "dBFS");
  app.add_option("--from", o.fromDbfs, "the lowest drive, dBFS PEP (default -40)")
      ->type_name("DBFS")
      ->check(drive);
  app.add_option("--to", o.toDbfs, "the highest drive, dBFS PEP, at most 0 (default 0)")
      ->type_name("DBFS")
      ->check(drive);
  // The largest step spans the whole allowed drive range, from kMinDriveDbfsPep up to 0 dBFS.
  app.add_option("--step-db", o.stepDb, "the drive's step in dB, 0.1 to 80 (default 1)")
      ->type_name("DB")
      ->check(cli::range(0.1, -measure::kMinDriveDbfsPep, "dB", 1));
  app.add_option("--step-seconds", o.stepSeconds,
                 "how long each step plays, 0.1 to 10 (default 0.5)")
      ->type_name("S")
      ->check(cli::range(0.1, 10.0, "s", 1));
  app.add_option("--recording", o.recording, "measure this recording of the stimulus")
      ->type_name("FILE");
  app.add_option("--curve", o.curve, "also write every step as CSV")->type_name("FILE.csv");
  app.add_option("--plot", o.plot, "also draw IMD, AM/AM and AM/PM against drive as a PNG")
      ->type_name("FILE.png");
  app.add_flag("--json", o.json, "print one JSON object instead of the table");
  app.add_flag("--version", version, "show the version and exit");
  app.set_help_flag("-h,--help", "show this text and exit");

  std::string said;
  // Help, version and a refused line return before the checks below, so --help needs no valid job
  // beside it.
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
  // Without --tones the text is empty and f1Hz and f2Hz keep 700 and 1900.
  if (!tones.empty() && !ParseTones(tones, o.f1Hz, o.f2Hz)) {
    result.error = "--tones " + tones +
                   ": not two different frequencies; give them as F1,F2 in "
                   "Hz, such as 700,1900";
    return result;
  }
  // Equal ends are refused too. Defaults take part: --to -50 alone fails, because --from is still
  // -40.
  if (!(o.fromDbfs < o.toDbfs)) {
    result.error = "--from " + cli::fixed(o.fromDbfs, 1) + " dBFS is not below --to " +
                   cli::fixed(o.toDbfs, 1) +
                   " dBFS: the drive rises from --from to --to; give a lower --from";
    return result;
  }
  o.formatGiven = fmt->count() > 0;
  // The dereference relies on the --format check: each name that oneOf lets through must be one
  // ParseSampleFormat knows.
  if (o.formatGiven) o.format = *dsp::ParseSampleFormat(format);
  // One device is enough to count as live, so that ModeError can report the missing one.
  const bool live = !o.output.empty() || !o.input.empty();
  result.error = ModeError(o, live);
  if (!result.error.empty()) return result;
  result.action = Action::kRun;
  return result;
}

}  // namespace iqtone::linearity
