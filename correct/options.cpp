/*
 * Turns the command line into Options, or into one sentence saying why it is refused.
 * ParseCommandLine describes the options to CLI11, which checks single values and stores them, and
 * then converts the words for direction and format into enums. Check looks at how the options fit
 * together and passes a live run on to CheckLive; both return the first objection they find, or an
 * empty string.
 */
#include "correct/options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <vector>

#include "cli/commandline.h"
#include "measure/iq_block.h"

namespace iqtone::correct {

namespace {

constexpr const char* kDescription =
    "Corrects an I/Q stream with a calibration profile (iqtone-calibrate): the image that the\n"
    "loop's two channels make of any signal, not only of tones, is brought down to what the\n"
    "profile measured, at every frequency of its band. --direction tx corrects a file to be\n"
    "played through the loop (corrector, then loop), rx a recording made through it (loop, then\n"
    "corrector). Left = sines, right = cosines: a positive frequency has the right channel a\n"
    "quarter period ahead.";

constexpr const char* kFooter =
    "\nExamples:\n"
    "  iqtone-correct --profile card.json --direction rx recording.wav -o corrected.wav\n"
    "  iqtone-correct --profile card.json --direction tx ssb.flac -o ssb-corrected.flac\n"
    "  parec --rate 96000 --format s24le --channels 2 --raw | iqtone-correct --profile\n"
    "    card.json --direction rx --raw --rate 96000 --format s24 - -o - | ...\n"
    "  iqtone-correct --profile card.json --direction tx --export-taps card-tx.csv\n"
    "  iqtone-correct --profile card.json --direction tx --virtual sdr-tx --output "
    "alsa_output.usb\n"
    "  iqtone-correct --profile card.json --direction rx --input alsa_input.usb --virtual sdr-rx\n"
    "\n"
    "Input: any stereo file libsndfile reads (WAV, FLAC, AIFF, ...), or with --raw interleaved\n"
    "little-endian frames, left then right. The output keeps the input's file type and sample\n"
    "format (--output-format changes the latter), its length and its timing: the filter's delay\n"
    "is taken out. A file appears only when complete; -o - writes raw frames.\n"
    "--export-taps writes the filter's taps as CSV and, beside it, a JSON file with the rate and\n"
    "the layout, for GNU Radio or any other program.\n"
    "Exit status: 0 done, 1 the profile or the input cannot be used, or the output cannot be\n"
    "written (nothing is left behind), 2 bad command line.";

// Serves the value checks and, through FormatChoice, the help, so both follow dsp::kSampleFormats
// without a second list to keep in step.
std::vector<std::string> FormatNames() {
  std::vector<std::string> names;
  for (const dsp::SampleFormat f : dsp::kSampleFormats)
    names.emplace_back(dsp::SampleFormatName(f));
  return names;
}

std::string FormatChoice() {
  std::string choice;
  for (const std::string& name : FormatNames()) choice += (choice.empty() ? "" : "|") + name;
  return choice;
}

// The live run's checks: the card on one side, the virtual device or a second device on the other.
std::string CheckLive(const Options& o, bool fileGiven, bool outputGiven) {
  // Tested before the devices, so that mixing a file run with a live one is named as such and not
  // as a missing device.
  if (fileGiven || outputGiven || !o.exportTaps.empty() || o.raw)
    return "--input, --output and --virtual correct a live stream; IN, -o, --raw and "
           "--export-taps a file";
  const bool tx = o.direction == measure::CorrectionDirection::kTransmit;
  // Without a virtual device both ends must be named, whatever the direction. --input alone
  // already makes the run live and ends in this refusal.
  if (o.virtualName.empty()) {
    if (o.liveInput.empty() || o.liveOutput.empty())
      return "a live stream needs --input SOURCE and --output SINK (or --virtual NAME)";
    return {};
  }
  // With a virtual device the card has one side left: its output for tx, its input for rx. The
  // wrong side is tested before the missing one, so --direction tx --virtual NAME --input CARD is
  // told to use --output instead, not merely that --output is absent.
  if (tx && !o.liveInput.empty())
    return "--direction tx --virtual NAME records NAME: give the card with --output, not --input";
  if (!tx && !o.liveOutput.empty())
    return "--direction rx --virtual NAME plays into NAME: give the card with --input, not "
           "--output";
  if (tx && o.liveOutput.empty())
    return "--direction tx --virtual NAME needs --output SINK (the card)";
  if (!tx && o.liveInput.empty())
    return "--direction rx --virtual NAME needs --input SOURCE (the card)";
  return {};
}

// The checks CLI11 cannot make; empty when the options fit together.
// --profile and --direction are checked here, not by CLI11: its refusal of a missing option
// comes before the one of a misspelt option, which is what the user needs to hear.
std::string Check(const Options& o, bool directionGiven, bool fileGiven, bool outputGiven,
                  bool rateGiven, bool formatGiven) {
  if (o.profile.empty())
    return "the profile is missing: give --profile P.json (iqtone-calibrate -o)";
  if (!directionGiven) {
    return "the direction is missing: give --direction tx for a stream to be played through the "
           "loop, rx for one recorded through it";
  }
  // A live run leaves here, so the tests below may assume that no device was named.
  if (o.live()) return CheckLive(o, fileGiven, outputGiven);
  // IN may be absent only when taps are exported. With both IN and --export-taps the next test
  // still asks for -o.
  if (o.exportTaps.empty() && !fileGiven)
    return "the stream to correct is missing: give IN, or --export-taps FILE for the taps alone";
  if (fileGiven && !outputGiven)
    return "the output is missing: give -o OUT (- for raw frames on standard output)";
  if (!fileGiven && outputGiven) return "-o needs an input file IN to correct";
  // What counts is whether the options were given, not their values: the default format kS16 looks
  // the same as a typed one, and the default rate of 0 is no usable rate.
  if (o.raw && (!rateGiven || !formatGiven))
    return "--raw needs --rate R and --format " + FormatChoice();
  if (!o.raw && (rateGiven || formatGiven))
    return "--rate and --format describe --raw input; a file carries its own";
  if (!o.exportTaps.empty() && o.exportTaps == o.output)
    return "--export-taps and -o name the same file";
  return {};
}

}  // namespace

// The result starts as kError and leaves that state in three places only: help, version, and a
// Check without objection. A refusal therefore only has to fill in error.
ParseResult ParseCommandLine(int argc, const char* const* argv) {
  ParseResult result;
  // CLI11 holds on to the members bound below and writes them during cli::parse, so result has to
  // stay in place until the parse is over.
  Options& o = result.options;
  CLI::App app{kDescription, "iqtone-correct"};
  app.footer(kFooter);
  app.get_formatter()->column_width(26);
  bool version = false;
  std::string direction, format, outputFormat;
  app.add_option("--profile", o.profile, "the calibration profile (iqtone-calibrate -o)")
      ->type_name("P.json");
  app.add_option("--direction", direction,
                 "tx: the stream is to be played through the loop; rx: it was recorded through it")
      ->type_name("tx|rx")
      ->check(cli::oneOf({"tx", "rx"}));
  // The pointers to IN, -o, --rate and --format are kept for their count(), which tells Check
  // after the parse whether each was given.
  auto* file = app.add_option("IN", o.input, "the stream to correct, or - for standard input")
                   ->type_name("");
  auto* out = app.add_option("-o", o.output,
                             "the corrected stream, or - for raw frames on "
                             "standard output")
                  ->type_name("OUT");
  app.add_flag("--raw", o.raw, "headerless input frames; needs --rate and --format");
  auto* rate = app.add_option("--rate", o.rate, "frames per second of --raw input")
                   ->type_name("R")
                   ->check(cli::wholeRange(measure::kMinRate, measure::kMaxRate, "frames/s"));
  auto* fmt = app.add_option("--format", format, "sample format of --raw input")
                  ->type_name(FormatChoice())
                  ->check(cli::oneOf(FormatNames()));
  app.add_option("--output-format", outputFormat,
                 "sample format of the output (default: the input's)")
      ->type_name(FormatChoice())
      ->check(cli::oneOf(FormatNames()));
  app.add_option("--export-taps", o.exportTaps,
                 "write the filter's taps to FILE.csv and its description to FILE.json")
      ->type_name("FILE");
  app.add_option("--input", o.liveInput,
                 "live: record SOURCE (a device as iqtone --list-devices names it, or default)")
      ->type_name("SOURCE");
  app.add_option("--output", o.liveOutput, "live: play the corrected stream on SINK")
      ->type_name("SINK");
  app.add_option("--virtual", o.virtualName,
                 "live: make the device NAME for another program: tx, it plays into NAME and "
                 "the stream goes corrected to --output; rx, it records NAME.monitor, the "
                 "corrected --input")
      ->type_name("NAME");
  app.add_flag("--json", o.json,
               "print one JSON object instead of the report (live: one per line on standard "
               "output, for each event)");
  app.add_flag("--version", version, "show the version and exit");
  app.set_help_flag("-h,--help", "show this text and exit");
  std::string said;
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
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, and a plain char may be negative.
  for (char& c : direction) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An empty direction also comes out as kTransmit; Check refuses that case through its
  // directionGiven argument, so this fallback never starts a run.
  o.direction = direction == "rx" ? measure::CorrectionDirection::kReceive
                                  : measure::CorrectionDirection::kTransmit;
  // The optional is dereferenced without a test, so ParseSampleFormat has to know every name that
  // the option's check lets through. Without --format the default in Options stays.
  if (!format.empty()) o.format = *dsp::ParseSampleFormat(format);
  if (!outputFormat.empty()) o.outputFormat = dsp::ParseSampleFormat(outputFormat);
  result.error = Check(o, !direction.empty(), file->count() > 0, out->count() > 0,
                       rate->count() > 0, fmt->count() > 0);
  if (result.error.empty()) result.action = Action::kRun;
  return result;
}

}  // namespace iqtone::correct
