/*
 * Turns the argument list into a ParseResult that says whether to measure, show the help or
 * version, or report an error. The command-line library checks single values and stores them in
 * the result's options or in locals copied over later. Rules that tie options together are then
 * checked by hand, with input from a device branching off into LiveOptions. The action starts as
 * kError, so a refusal only has to fill in the error text, and kAnalyze is set last, when nothing
 * is left to refuse.
 */
#include "analyze/options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cli/commandline.h"

namespace iqtone::analyze {

namespace {

constexpr const char* kDescription =
    "Measures an I/Q recording: the tones in it (frequency, level), each tone's image, the\n"
    "intermodulation of a two-tone, noise floor, spurs, peak level and clipping, and the\n"
    "imbalance of the right channel against the left (gain, phase, skew) with the iqtone-render\n"
    "--precise correction that nulls the image. Left = sines, right = cosines: a positive\n"
    "frequency has the right channel a quarter period ahead.";

constexpr const char* kFooter =
    "\nExamples:\n"
    "  iqtone-analyze recording.wav\n"
    "  iqtone-analyze --start 2 --seconds 10 --json recording.flac\n"
    "  iqtone-render --f1 1000 --seconds 10 -o - | iqtone-analyze --raw --rate 48000 --format "
    "s16 -\n"
    "  parec --rate 192000 --format s24le --channels 2 --raw | \\\n"
    "    iqtone-analyze --raw --rate 192000 --format s24 --seconds 10 -\n"
    "  iqtone-analyze --input alsa_input.usb-1234.analog-stereo --start 1 --seconds 10\n"
    "\n"
    "Input: any stereo file libsndfile reads (WAV, FLAC, AIFF, ...), or with --raw interleaved\n"
    "little-endian frames, left then right. The stretch measured is at most 600 s; standard\n"
    "input is read until its end, --seconds, 600 s or Ctrl-C, whichever comes first.\n"
    "--input records an input device of the sound server (PulseAudio or PipeWire) by its name or\n"
    "description as iqtone --list-devices prints them ('default': the default input), a sink's\n"
    "monitor included, at --rate (default: the device's own) in --format (default f32), until\n"
    "--seconds, 600 s or Ctrl-C. Without a sound server it records ALSA's capture device of that\n"
    "name instead ('default': ALSA's default; at 48000 Hz unless --rate says otherwise).\n"
    "Exit status: 0 measured, 1 the input could not be read or is too short to measure (at least\n"
    "1024 frames), or the input device is not there or went away, 2 bad command line.";

// The checks of --input, which takes --rate and --format as --raw does, both optional.
ParseResult LiveOptions(ParseResult& result, bool fileGiven, const std::string& device,
                        const std::string& format) {
  // The options already hold what was parsed; the first conflict found is the one reported.
  Options& o = result.options;
  if (fileGiven) {
    result.error = "give either FILE or --input NAME, not both";
  } else if (o.raw) {
    result.error = "--raw describes a file; --input records a device";
  } else if (device.empty()) {
    result.error = "--input needs the name of an input device (see iqtone --list-devices)";
  }
  if (!result.error.empty()) return result;
  // FILE is bound to the same input field, so live is what tells a device name from a file name
  // later.
  o.live = true;
  o.input = device;
  // Without --format the field keeps its kS16 default, so formatGiven must be looked at before
  // format is used for a live input.
  if (!format.empty()) {
    // The dereference relies on the --format check, which is built from FormatNames(); a name
    // listed there must also be one ParseSampleFormat can read.
    o.format = *measure::ParseSampleFormat(format);
    o.formatGiven = true;
  }
  result.action = Action::kAnalyze;
  return result;
}

// The check, the help and the error text take their names from this one list, so they cannot drift
// apart.
std::vector<std::string> FormatNames() {
  std::vector<std::string> names;
  for (const measure::SampleFormat f : dsp::kSampleFormats) {
    names.emplace_back(measure::SampleFormatName(f));
  }
  return names;
}

// "s16|s24|s32|f32", as the help and the messages spell the choice.
std::string FormatChoice() {
  std::string choice;
  for (const std::string& name : FormatNames()) choice += (choice.empty() ? "" : "|") + name;
  return choice;
}

}  // namespace

// The locals and result are bound to app by reference, so they have to stay in place until the
// parse is done. --seconds is checked before the input branches because it applies to all of them.
ParseResult ParseCommandLine(int argc, const char* const* argv) {
  ParseResult result;
  Options& o = result.options;
  CLI::App app{kDescription, "iqtone-analyze"};
  app.footer(kFooter);
  app.get_formatter()->column_width(22);
  bool version = false;
  std::string format;
  // Held apart from o.seconds, which has to stay empty when the option is absent.
  double seconds = 0;
  // Not marked as required here, since --input takes its place; a missing FILE is caught after the
  // parse.
  auto* file =
      app.add_option("FILE", o.input, "the recording, or - for standard input")->type_name("");
  std::string device;
  auto* input = app.add_option("--input", device,
                               "record this input device instead (see iqtone --list-devices)")
                    ->type_name("NAME");
  app.add_flag("--raw", o.raw, "headerless frames; needs --rate and --format");
  // The help text spells the limits out by hand while the check takes them from the constants, so
  // a change to those needs both.
  auto* rate =
      app.add_option("--rate", o.rate, "frames per second of --raw or --input, 8000 to 384000")
          ->type_name("R")
          ->check(cli::wholeRange(measure::kMinRate, measure::kMaxRate, "frames/s"));
  auto* fmt = app.add_option("--format", format, "sample format of --raw or --input")
                  ->type_name(FormatChoice())
                  ->check(cli::oneOf(FormatNames()));
  app.add_option("--start", o.start, "seconds to skip from the beginning (default 0)")
      ->type_name("S")
      ->check(cli::range(0.0, 1e9, "s"));
  auto* length =
      app.add_option("--seconds", seconds, "seconds to measure, at most 600 (default: to the end)")
          ->type_name("S")
          ->check(cli::range(0.0, kMaxSeconds, "s"));
  app.add_flag("--swap", o.swap, "exchange the channels before measuring");
  app.add_flag("--json", o.json, "print one JSON object instead of the report");
  app.add_flag("--version", version, "show the version and exit");
  app.set_help_flag("-h,--help", "show this text and exit");

  std::string said;
  // said carries the help text or the refusal, depending on the answer; only kRun goes on to the
  // checks below.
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
  if (length->count() > 0) {
    // The range check starts at 0, which would leave nothing to measure; the negated comparison
    // refuses a NaN as well.
    if (!(seconds > 0)) {
      result.error = "--seconds must be more than 0";
      return result;
    }
    o.seconds = seconds;
  }
  // Asked by count() and not by an empty name, so that an empty --input gets its own message in
  // LiveOptions instead of the one about a missing recording.
  if (input->count() > 0) {
    return LiveOptions(result, file->count() > 0, device, format);
  }
  if (file->count() == 0) {
    result.error = "the recording is missing: give FILE, - for standard input, or --input NAME";
    return result;
  }
  if (o.raw) {
    // The values cannot show that an option is missing, as format defaults to kS16, so the counts
    // are asked.
    if (rate->count() == 0 || fmt->count() == 0) {
      result.error = "--raw needs --rate R and --format " + FormatChoice();
      return result;
    }
    o.format = *measure::ParseSampleFormat(format);
  } else if (rate->count() > 0 || fmt->count() > 0) {
    result.error = "--rate and --format describe --raw input; a file carries its own";
    return result;
  }
  result.action = Action::kAnalyze;
  return result;
}

}  // namespace iqtone::analyze
