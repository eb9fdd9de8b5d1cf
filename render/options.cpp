#include "render/options.h"

#include <array>
#include <cstdio>
#include <vector>

#include "render/wav.h"

namespace iqtone::render {

namespace {

// Past this many significant digits a value is out of every range we accept, so accumulating
// stops long before 64 bits could overflow.
constexpr std::int64_t kParseCeiling = 1'000'000'000'000'000;  // 10^15

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

enum class Kind { kInteger, kSeconds, kFrames, kOutput };

struct OptionDef {
  std::string_view name;
  std::string_view alias;  // another spelling of the same option, or empty
  Kind kind;
  std::int64_t lo;
  std::int64_t hi;
  std::string_view what;  // completes "--x must be ..." and "--x needs a value, ..."
};

// The order matters: the slot index is where the value goes and what "given twice" tracks.
constexpr std::array<OptionDef, 8> kOptionDefs{{
    {"--f1", "", Kind::kInteger, -kMaxFrequency, kMaxFrequency,
     "an integer from -24000 to 24000 Hz"},
    {"--a1", "", Kind::kInteger, 0, kMaxAmplitude, "an integer from 0 to 100 (percent)"},
    {"--f2", "", Kind::kInteger, -kMaxFrequency, kMaxFrequency,
     "an integer from -24000 to 24000 Hz"},
    {"--a2", "", Kind::kInteger, 0, kMaxAmplitude, "an integer from 0 to 100 (percent)"},
    {"--delay", "", Kind::kInteger, -kMaxDelay, kMaxDelay,
     "an integer from -200 to 200 (units of 0.1 us)"},
    {"--seconds", "", Kind::kSeconds, 0, kMaxSeconds, "a number from 0 to 1000000"},
    {"--frames", "", Kind::kFrames, 0, kMaxFrames, "an integer from 0 to 48000000000"},
    {"-o", "--output", Kind::kOutput, 0, 0,
     "a file name: a .wav file, or - for raw audio on standard output"},
}};
constexpr std::size_t kSeconds = 5;
constexpr std::size_t kFrames = 6;
constexpr std::size_t kOutput = 7;

const OptionDef* FindOption(std::string_view name, std::size_t& slot) {
  for (std::size_t i = 0; i < kOptionDefs.size(); ++i) {
    if (name == kOptionDefs[i].name ||
        (!kOptionDefs[i].alias.empty() && name == kOptionDefs[i].alias)) {
      slot = i;
      return &kOptionDefs[i];
    }
  }
  return nullptr;
}

std::string Text(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::string s(a);
  s += b;
  s += c;
  return s;
}

std::string SecondsText(std::int64_t frames) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(frames) / kSampleRate);
  return buf;
}

}  // namespace

bool ParseInteger(std::string_view text, std::int64_t lo, std::int64_t hi, std::int64_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return false;
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
    if (magnitude < kParseCeiling) magnitude = magnitude * 10 + (text[i] - '0');
  }
  const std::int64_t v = negative ? -magnitude : magnitude;
  if (v < lo || v > hi) return false;
  value = v;
  return true;
}

bool ParseSecondsAsFrames(std::string_view text, std::int64_t& frames) {
  // Thirty decimals round exactly for any value written with up to that many, and
  // 10^30 * 48000 still fits 128 bits; later digits are checked but ignored.
  __extension__ typedef unsigned __int128 Wide;
  constexpr int kUsedDecimals = 30;
  std::int64_t whole = 0;
  Wide fraction = 0;
  Wide scale = 1;
  std::size_t digits = 0;
  std::size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
    if (whole < kParseCeiling) whole = whole * 10 + (text[i] - '0');
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (int used = 0; i < text.size() && IsDigit(text[i]); ++i, ++digits) {
      if (used < kUsedDecimals) {
        fraction = fraction * 10 + static_cast<unsigned>(text[i] - '0');
        scale *= 10;
        ++used;
      }
    }
  }
  if (digits == 0 || i != text.size()) return false;
  if (whole > kMaxSeconds || (whole == kMaxSeconds && fraction != 0)) return false;
  const auto part = static_cast<std::int64_t>((fraction * kSampleRate + scale / 2) / scale);
  const std::int64_t f = whole * kSampleRate + part;
  if (f > kMaxFrames) return false;
  frames = f;
  return true;
}

ParseResult ParseCommandLine(std::span<const std::string_view> args) {
  ParseResult result;
  Options& o = result.options;
  bool help = false;
  bool version = false;
  std::string error;
  std::array<bool, kOptionDefs.size()> seen{};
  auto fail = [&error](std::string message) {
    if (error.empty()) error = std::move(message);
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
      continue;
    }
    if (arg == "--version") {
      version = true;
      continue;
    }
    std::string_view name = arg;
    std::string_view value;
    bool inlineValue = false;
    if (arg.starts_with("--")) {
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inlineValue = true;
      }
    }
    std::size_t slot = 0;
    const OptionDef* def = FindOption(name, slot);
    if (def == nullptr) {
      if (arg.size() > 1 && arg[0] == '-') {
        fail(Text("unknown option ", name, " (see --help)"));
      } else {
        fail(Text("unexpected argument '", arg, "' (options start with --, see --help)"));
      }
      continue;
    }
    if (!inlineValue) {
      if (i + 1 == args.size()) {
        fail(Text(name, " needs a value, ", def->what));
        continue;
      }
      // The next word is the value even when it starts with '-': negative frequencies and
      // "-o -" depend on it.
      value = args[++i];
    }
    if (seen[slot]) {
      fail(Text(name, " is given more than once"));
      continue;
    }
    seen[slot] = true;

    std::int64_t v = 0;
    switch (def->kind) {
      case Kind::kInteger:
      case Kind::kFrames:
        if (!ParseInteger(value, def->lo, def->hi, v)) {
          fail(Text(name, " must be ", def->what));
          continue;
        }
        break;
      case Kind::kSeconds:
        if (!ParseSecondsAsFrames(value, v)) {
          fail(Text(name, " must be ", def->what));
          continue;
        }
        break;
      case Kind::kOutput:
        if (value.empty()) {
          fail(Text(name, " needs ", def->what));
          continue;
        }
        o.output = std::string(value);
        continue;
    }
    switch (slot) {
      case 0:
        o.f1 = static_cast<std::int32_t>(v);
        break;
      case 1:
        o.a1 = static_cast<std::int32_t>(v);
        break;
      case 2:
        o.f2 = static_cast<std::int32_t>(v);
        break;
      case 3:
        o.a2 = static_cast<std::int32_t>(v);
        break;
      case 4:
        o.delay = static_cast<std::int32_t>(v);
        break;
      default:
        o.frames = v;
        break;
    }
  }

  if (help) {
    result.action = Action::kHelp;
    return result;
  }
  if (version) {
    result.action = Action::kVersion;
    return result;
  }
  if (error.empty() && seen[kSeconds] && seen[kFrames]) {
    fail("--seconds and --frames cannot be used together; give one of them");
  }
  if (error.empty() && !seen[kSeconds] && !seen[kFrames]) {
    fail("the length is missing: give --seconds S or --frames N");
  }
  if (error.empty() && !seen[kOutput]) {
    fail("the output is missing: give -o FILE.wav, or -o - for raw audio on standard output");
  }
  if (error.empty() && o.output != "-" && o.frames > kMaxWavFrames) {
    fail(Text("a WAV file holds at most " + std::to_string(kMaxWavFrames) + " frames (" +
                  SecondsText(kMaxWavFrames) + " s), this length is " + std::to_string(o.frames) +
                  " frames (" + SecondsText(o.frames),
              " s); use -o - for longer raw output"));
  }
  if (!error.empty()) {
    result.action = Action::kError;
    result.error = std::move(error);
    return result;
  }
  result.action = Action::kRender;
  return result;
}

ParseResult ParseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseCommandLine(std::span<const std::string_view>(args));
}

std::string UsageText() {
  return R"(Usage: iqtone-render [OPTIONS] (--seconds S | --frames N) -o FILE

Writes the two-tone I/Q test signal of iqtone into a file: the left channel carries the sines of
the two tones, the right channel their cosines, 16-bit stereo at 48000 frames per second. The
signal starts at phase 0 with empty filters, exactly as the synthesizer produces it.

Tone settings (defaults are the window's start-up settings):
  --f1 HZ         frequency of tone 1, an integer from -24000 to 24000 (default 1000)
  --a1 PERCENT    amplitude of tone 1, an integer from 0 to 100 (default 100)
  --f2 HZ         frequency of tone 2, an integer from -24000 to 24000 (default 0)
  --a2 PERCENT    amplitude of tone 2, an integer from 0 to 100 (default 0)
  --delay UNITS   time shift of the right channel against the left in steps of 0.1 us, an
                  integer from -200 to 200 (default 0); positive makes the right channel lead

Length (one of them is required):
  --seconds S     length in seconds, from 0 to 1000000, decimals allowed (rounded to the
                  nearest frame)
  --frames N      length in frames, an integer from 0 to 48000000000

Output (required):
  -o FILE, --output FILE
                  a 16-bit PCM stereo WAV file, at most 1073741814 frames (about 6 h 12 min);
                  it is written under a temporary name beside FILE and renamed when complete,
                  so an existing FILE is replaced only by a finished file
                  (a device or FIFO such as /dev/null is written in place)
  -o -            raw signed 16-bit little-endian stereo frames on standard output, no header;
                  a reader that stops early (| head -c N) ends the render quietly, status 0

  --help          show this text and exit
  --version       show the version and exit

Options may also be written as --name=VALUE. Each option may be given once.
Exit status: 0 done, 1 the output could not be written (nothing is left behind),
2 bad command line (nothing is written). SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the
unfinished file and end the program by that signal. A progress bar is shown on standard
error when it is a terminal and the render is longer than 2 s.
)";
}

}  // namespace iqtone::render
