#include "render/options.h"

#include <CLI/CLI.hpp>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "cli/commandline.h"

namespace iqtone::render {

namespace {

// What each option fills; "given more than once" and "cannot be used together" count by it,
// so that -o and --output are one option.
enum Slot : std::size_t {
  kF1,
  kA1,
  kF2,
  kA2,
  kDelay,
  kSeconds,
  kFrames,
  kOutput,
  kType,
  kPrecise,
  kRate,
  kFormat,
  kDither,
  kDitherSeed,
  kLevel1,
  kLevel2,
  kDelayUs,
  kGainDb,
  kPhaseDeg,
  kSwap,
  kTone,
  kProfile,
  kSlotCount
};

// Options that say the same thing in two ways: at most one of each pair.
constexpr std::array<std::array<Slot, 2>, 4> kAlternatives{{
    {kA1, kLevel1},
    {kA2, kLevel2},
    {kDelay, kDelayUs},
    {kSeconds, kFrames},
}};

// A list of tones stands instead of the two tones' own options.
constexpr std::array<Slot, 6> kTwoToneSlots{kF1, kA1, kF2, kA2, kLevel1, kLevel2};

constexpr std::int64_t kMaxSeed = 0xFFFFFFFFll;

// Stands for the empty value of "--name=": CLI11 would take the next word as the value, and no
// argument can hold this character.
constexpr char kEmptyValue = '\0';

// The first fault on the line, thrown from an option's callback so that CLI11 stops there.
using Fault = CLI::ValidationError;

using Setter = std::function<bool(const std::string&)>;

std::string StrayMessage(const std::string& word, const std::vector<std::string>& names) {
  if (word.size() > 1 && word[0] == '-') {
    std::string name = word;
    if (word.starts_with("--")) name = word.substr(0, word.find('='));
    const std::string near = cli::nearestName(names, word);
    if (!near.empty() && near != name)
      return "unknown option " + name + "; did you mean " + near + "?";
    return "unknown option " + name + "; see iqtone-render --help";
  }
  return "unexpected argument '" + word + "': options start with --; see iqtone-render --help";
}

// Lower case, for the words SCPI takes in any case (S24, TPDF).
std::string Lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Every part, empty ones too ("1000:" is two parts, the second empty).
std::vector<std::string> SplitAtColons(const std::string& text) {
  std::vector<std::string> parts(1);
  for (const char c : text) {
    if (c == ':') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

bool ParseRate(std::string_view text, std::int32_t& rate) {
  std::int64_t v = 0;
  if (!ParseInteger(text, 0, 1'000'000, v) || !dsp::IsPreciseRate(static_cast<std::int32_t>(v))) {
    return false;
  }
  rate = static_cast<std::int32_t>(v);
  return true;
}

template <typename T>
Setter Integer(T& target, std::int64_t lo, std::int64_t hi) {
  return [&target, lo, hi](const std::string& text) {
    std::int64_t v = 0;
    if (!ParseInteger(text, lo, hi, v)) return false;
    target = static_cast<T>(v);
    return true;
  };
}

// A decimal in steps of 10^-decimals, lo .. hi counted in those steps.
Setter Fixed(double& target, int decimals, std::int64_t lo, std::int64_t hi) {
  return [&target, decimals, lo, hi](const std::string& text) {
    std::int64_t v = 0;
    if (!ParseFixedPoint(text, decimals, lo, hi, v)) return false;
    double step = 1;
    for (int i = 0; i < decimals; ++i) step *= 10;
    target = static_cast<double>(v) / step;
    return true;
  };
}

// CLI11 finds the options and their values, and each option's callback checks its value as it
// is found, so the first fault on the line is the one reported. A first pass over the line
// learns the mode and the rate, which decide how every value reads wherever they stand.
//
// Kept by hand, because CLI11 2.1.2 cannot express them:
// - "--name=" with nothing after the '=' is an empty value; CLI11 takes the next word.
// - Messages name the spelling used (-o or --output); CLI11 reports the option's first name,
//   so each spelling is an option of its own, and the callbacks count by Slot.
// - "-oFILE" and "-o=FILE" were never spellings of this program, and a flag takes no value
//   ("--swap=true"); CLI11 takes both. A callback tells them apart by the words CLI11 consumed.
// - Faults come in the order of the line, and an option's mode and repetition are judged before
//   its value: CLI11 runs an option's validators before anything else, after the whole line
//   and in the order the options were defined, and keeps stray words aside until the end. So
//   each callback judges its option whole, as CLI11 meets it, and looks at the strays so far.
class Parser {
 public:
  explicit Parser(std::span<const std::string_view> args) : words_(args.begin(), args.end()) {
    app_.set_help_flag();
    app_.allow_extras();
    DefineOptions();
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  ParseResult Run() {
    ParseResult result;
    if (!Scan()) {
      result.action = help_ ? Action::kHelp : Action::kVersion;
      return result;
    }
    std::string error = Check();
    if (error.empty()) error = Finish();
    if (error.empty()) error = ChooseFileType();
    if (!error.empty()) {
      result.error = std::move(error);
      return result;
    }
    if (precise_) FoldIntoSettings();
    options_.precise = precise_;
    result.action = Action::kRender;
    result.options = std::move(options_);
    return result;
  }

 private:
  struct Rule {
    std::string name;  // the first spelling: "-o"
    std::string what;  // completes "--x must be ..." and "--x needs a value, ..."
    bool preciseOnly = false;
    Setter set;  // empty for a flag
  };

  void DefineOptions() {
    Options& o = options_;
    const std::string hz = "an integer from -24000 to 24000 Hz";
    const std::string percent = "an integer from 0 to 100 (percent)";
    Value(kF1, "--f1", hz,
          [this](const std::string& v) { return Frequency(v, options_.f1, millihertz1_); });
    Value(kA1, "--a1", percent, Integer(o.a1, 0, kMaxAmplitude));
    Value(kF2, "--f2", hz,
          [this](const std::string& v) { return Frequency(v, options_.f2, millihertz2_); });
    Value(kA2, "--a2", percent, Integer(o.a2, 0, kMaxAmplitude));
    Value(kDelay, "--delay", "an integer from -200 to 200 (units of 0.1 us)",
          Integer(o.delay, -kMaxDelay, kMaxDelay));
    Value(kSeconds, "--seconds", "a number from 0 to 1000000",
          [this](const std::string& v) { return ParseSecondsAsFrames(v, options_.frames, rate_); });
    // The range of --frames follows the rate; Scan spells it out.
    Value(kFrames, "--frames", "", [this](const std::string& v) {
      return ParseInteger(v, 0, kMaxSeconds * rate_, options_.frames);
    });
    Value(kOutput, "-o,--output", "a file name: a .wav file, or - for raw audio on standard output",
          [this](const std::string& v) {
            options_.output = v;
            return !v.empty();
          });
    Value(kType, "--type", FileTypeNames(), [this](const std::string& v) {
      const std::optional<FileType> type = ParseFileType(v);
      if (type) options_.fileType = *type;
      return type.has_value();
    });
    Flag(kPrecise, "--precise", false);
    DefinePreciseOptions(o.settings);
  }

  void DefinePreciseOptions(dsp::PreciseSettings& s) {
    const std::string level = "a number from -150 to 0 (dBFS) with at most 4 decimals";
    PreciseValue(kRate, "--rate",
                 "one of 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000",
                 [&s](const std::string& v) { return ParseRate(v, s.rate); });
    PreciseValue(kFormat, "--format", "s16, s24, s32 or f32", [&s](const std::string& v) {
      const std::optional<dsp::SampleFormat> format = dsp::ParseSampleFormat(v);
      if (format) s.format = *format;
      return format.has_value();
    });
    PreciseValue(kDither, "--dither", "tpdf or none", [&s](const std::string& v) {
      const std::string word = Lowered(v);
      s.dither = word == "tpdf";
      return word == "tpdf" || word == "none";
    });
    PreciseValue(kDitherSeed, "--dither-seed", "an integer from 0 to 4294967295",
                 Integer(s.ditherSeed, 0, kMaxSeed));
    PreciseValue(kLevel1, "--level1", level, Fixed(s.tone1.levelDbfs, 4, -1'500'000, 0));
    PreciseValue(kLevel2, "--level2", level, Fixed(s.tone2.levelDbfs, 4, -1'500'000, 0));
    PreciseValue(kDelayUs, "--delay-us", "a number from -1000 to 1000 (us) with at most 6 decimals",
                 Fixed(s.delayUs, 6, -1'000'000'000, 1'000'000'000));
    PreciseValue(kGainDb, "--gain-db", "a number from -6 to 6 (dB) with at most 4 decimals",
                 Fixed(s.gainDb, 4, -60'000, 60'000));
    PreciseValue(kPhaseDeg, "--phase-deg",
                 "a number from -45 to 45 (degrees) with at most 4 decimals",
                 Fixed(s.phaseDeg, 4, -450'000, 450'000));
    Flag(kSwap, "--swap", true);
    PreciseValue(kTone, "--tone", "", [this](const std::string& v) { return AddTone(v); });
    PreciseValue(kProfile, "--profile", "a calibration profile's file name",
                 [this](const std::string& v) {
                   options_.profile = v;
                   return !v.empty();
                 });
  }

  void Value(Slot slot, const std::string& names, std::string what, Setter set) {
    Define(slot, names, Rule{"", std::move(what), false, std::move(set)});
  }
  void PreciseValue(Slot slot, const std::string& names, std::string what, Setter set) {
    Define(slot, names, Rule{"", std::move(what), true, std::move(set)});
  }
  void Flag(Slot slot, const std::string& name, bool preciseOnly) {
    Define(slot, name, Rule{"", "", preciseOnly, {}});
  }

  void Define(Slot slot, const std::string& names, Rule rule) {
    const std::vector<std::string> spellings = CLI::detail::split(names, ',');
    rule.name = spellings.front();
    const bool flag = !rule.set;
    rules_[slot] = std::move(rule);
    for (const std::string& spelling : spellings) {
      CLI::Option* opt = app_.add_option(
          spelling,
          [this, slot, spelling](const CLI::results_t& values) {
            Took(slot, spelling, values.empty() ? std::string() : values.front());
            return true;
          },
          "");
      opt->trigger_on_parse();
      if (flag) opt->expected(0);
      bySpelling_.emplace_back(spelling, slot);
    }
  }

  // Lets CLI11 read the line; the callbacks see how far it has got through pending_.
  void Parse() {
    pending_.clear();
    for (auto it = words_.rbegin(); it != words_.rend(); ++it) {
      std::string w(*it);
      if (w.starts_with("--") && w.find('=') == w.size() - 1) w.push_back(kEmptyValue);
      pending_.push_back(std::move(w));
    }
    done_ = 0;
    app_.parse(pending_);
  }

  // The first pass: the mode, the rate, and a request for help or the version wherever an option
  // may stand (not as the value of another option). False when help or the version was asked.
  bool Scan() {
    scanning_ = true;
    try {
      Parse();
    } catch (const CLI::ArgumentMismatch&) {
      // The line ends where a value should follow: the second pass reports it.
    }
    scanning_ = false;
    for (const std::string& word : app_.remaining()) {
      help_ = help_ || word == "--help" || word == "-h";
      version_ = version_ || word == "--version";
    }
    if (help_ || version_) return false;
    if (precise_ && rateText_) ParseRate(*rateText_, rate_);
    options_.settings.rate = rate_;
    // The ranges that follow the rate are spelled out for the rate given.
    rules_[kFrames].what = "an integer from 0 to " + std::to_string(kMaxSeconds * rate_);
    if (precise_) {
      const std::string half = std::to_string(rate_ / 2);
      rules_[kF1].what = rules_[kF2].what =
          "a number from -" + half + " to " + half + " Hz with at most 3 decimals";
    }
    return true;
  }

  // The second pass: the first fault on the line, or empty.
  std::string Check() {
    try {
      Parse();
    } catch (const Fault& fault) {
      return fault.what();
    } catch (const CLI::ArgumentMismatch&) {
      // The line ends where a value should follow, so the option is the last word.
      if (!app_.remaining().empty()) return StrayMessage(app_.remaining().front(), Spellings());
      const std::string& word = words_.back();
      for (const auto& [spelling, slot] : bySpelling_) {
        if (spelling != word) continue;
        if (!ModeAllows(slot)) return ModeMessage(word);
        return word + " needs a value, " + rules_[slot].what;
      }
    }
    if (!app_.remaining().empty()) return StrayMessage(app_.remaining().front(), Spellings());
    return "";
  }

  void Took(Slot slot, const std::string& spelling, const std::string& value) {
    if (scanning_) {
      if (slot == kPrecise) precise_ = true;
      if (slot == kRate && !rateText_) rateText_ = Unmarked(value);
      return;
    }
    const Rule& rule = rules_[slot];
    const std::size_t end = words_.size() - pending_.size();
    const bool separate = rule.set && end >= done_ + 2 && words_[end - 2] == spelling;
    const std::string last(words_[end - 1]);
    done_ = end;
    if (!app_.remaining().empty()) throw Fault(StrayMessage(app_.remaining().front(), Spellings()));
    if (rule.set && !separate &&
        !(spelling.starts_with("--") && last.starts_with(spelling + "="))) {
      throw Fault(StrayMessage(last, Spellings()));  // "-oFILE" or "-o=FILE"
    }
    if (!ModeAllows(slot)) throw Fault(ModeMessage(spelling));
    if (seen_[slot] && slot != kTone) throw Fault(spelling + " is given more than once");
    seen_[slot] = true;
    if (!rule.set) {
      if (last != spelling) throw Fault(rule.name + " takes no value");
      if (slot == kSwap) options_.settings.swap = true;
    } else if (!rule.set(Unmarked(value))) {
      throw Fault(spelling + (slot == kOutput || slot == kProfile ? " needs " : " must be ") +
                  rule.what + ClassicHint(slot, Unmarked(value)));
    }
  }

  // A fraction refused by the classic stream is what the precise one takes: say where.
  std::string ClassicHint(Slot slot, const std::string& value) const {
    if (precise_ || value.find('.') == std::string::npos) return {};
    if (slot == kF1 || slot == kF2) return "; --precise takes fractions of a hertz";
    if (slot == kA1 || slot == kA2) return "; --precise takes levels in dBFS (--level1, --level2)";
    if (slot == kDelay) return "; --precise takes --delay-us in steps of 1 ps";
    return {};
  }

  std::vector<std::string> Spellings() const {
    std::vector<std::string> names;
    for (const auto& entry : bySpelling_) names.push_back(entry.first);
    names.insert(names.end(), {"--help", "--version"});
    return names;
  }

  bool ModeAllows(Slot slot) const { return precise_ || !rules_[slot].preciseOnly; }
  static std::string ModeMessage(const std::string& spelling) {
    return spelling + " is only for the precise mode; add --precise";
  }

  static std::string Unmarked(const std::string& value) {
    return value == std::string(1, kEmptyValue) ? std::string() : value;
  }

  // Whole Hz; with --precise a decimal in millihertz within +-rate/2.
  bool Frequency(const std::string& text, std::int32_t& hz,
                 std::optional<std::int64_t>& millihertz) const {
    std::int64_t v = 0;
    if (!precise_) {
      if (!ParseInteger(text, -kMaxFrequency, kMaxFrequency, v)) return false;
      hz = static_cast<std::int32_t>(v);
      return true;
    }
    const std::int64_t limit = std::int64_t{rate_} / 2 * 1000;
    if (!ParseFixedPoint(text, 3, -limit, limit, v)) return false;
    millihertz = v;
    return true;
  }

  // HZ[:DBFS[:DEG]]; a fault names the part of the value at fault.
  bool AddTone(const std::string& text) {
    if (tones_.size() == static_cast<std::size_t>(dsp::kMaxTones)) {
      throw Fault("--tone is given more than " + std::to_string(dsp::kMaxTones) +
                  " times; a stream holds at most " + std::to_string(dsp::kMaxTones) + " tones");
    }
    const std::vector<std::string> parts = SplitAtColons(text);
    if (parts.size() > 3) {
      throw Fault("--tone '" + text + "': a tone is HZ[:DBFS[:DEG]]");
    }
    std::int64_t millihertz = 0;
    const std::int64_t limit = std::int64_t{rate_} / 2 * 1000 - 1;
    if (!ParseFixedPoint(parts[0], 3, -limit, limit, millihertz)) {
      const std::string half = std::to_string(rate_ / 2);
      throw Fault("--tone '" + text + "': the frequency must be a number above -" + half +
                  " and below " + half + " Hz with at most 3 decimals");
    }
    dsp::PreciseTone tone{true, static_cast<double>(millihertz) / 1e3,
                          dsp::PercentToDbfs(Options{}.a1)};
    std::int64_t steps = 0;
    if (parts.size() > 1) {
      if (!ParseFixedPoint(parts[1], 4, -1'500'000, 0, steps)) {
        throw Fault("--tone '" + text +
                    "': the level must be a number from -150 to 0 (dBFS) with at most 4 decimals");
      }
      tone.levelDbfs = static_cast<double>(steps) / 1e4;
      tone.on = tone.levelDbfs > dsp::kMinLevelDbfs;
    }
    if (parts.size() > 2) {
      if (!ParseFixedPoint(parts[2], 4, -3'600'000, 3'600'000, steps)) {
        throw Fault("--tone '" + text +
                    "': the phase must be a number from -360 to 360 (degrees) with at most 4 "
                    "decimals");
      }
      tone.phaseDeg = static_cast<double>(steps) / 1e4;
    }
    tones_.push_back(tone);
    return true;
  }

  std::string Finish() const {
    for (const auto& [a, b] : kAlternatives) {
      if (seen_[a] && seen_[b]) {
        return rules_[a].name + " and " + rules_[b].name +
               " cannot be used together; give one of them";
      }
    }
    if (seen_[kTone]) {
      for (const Slot slot : kTwoToneSlots) {
        if (seen_[slot]) {
          return "--tone and " + rules_[slot].name +
                 " cannot be used together; give every tone with --tone";
        }
      }
    }
    if (!seen_[kSeconds] && !seen_[kFrames]) {
      return "the length is missing: give --seconds S or --frames N";
    }
    if (!seen_[kOutput]) {
      return "the output is missing: give -o FILE.wav, or -o - for raw audio on standard output";
    }
    return "";
  }

  // The type of the file: --type, or the name's extension; one that cannot hold the stream is
  // refused here, before anything is written.
  std::string ChooseFileType() {
    const std::string& path = options_.output;
    if (path == "-") {
      if (seen_[kType]) return "--type names a file's type; -o - writes raw frames without one";
      return "";
    }
    if (!seen_[kType]) {
      const std::optional<FileType> type = FileTypeOfPath(path);
      if (!type) {
        return "cannot write " + path +
               ": its extension names no type of sound file written "
               "here; end the name in .wav, .flac, .aiff, .w64, .caf, .ogg, .opus, .mp3 or .raw, "
               "or give --type";
      }
      options_.fileType = *type;
    }
    const std::int32_t rate = precise_ ? options_.settings.rate : kSampleRate;
    const dsp::SampleFormat format = precise_ ? options_.settings.format : dsp::SampleFormat::kS16;
    const std::string why = FileTypeRefusal(options_.fileType, rate, format);
    return why.empty() ? "" : "cannot write " + path + ": " + why;
  }

  // Levels given in percent of the classic scale, the delay in its 0.1 us units, and the
  // frequencies all end up in the precise synthesizer's own terms.
  void FoldIntoSettings() {
    const Options& o = options_;
    dsp::PreciseSettings& s = options_.settings;
    s.tone1.freqHz = static_cast<double>(millihertz1_.value_or(std::int64_t{o.f1} * 1000)) / 1e3;
    s.tone2.freqHz = static_cast<double>(millihertz2_.value_or(std::int64_t{o.f2} * 1000)) / 1e3;
    auto level = [](dsp::PreciseTone& tone, bool inDbfs, std::int32_t percent) {
      if (inDbfs) {
        tone.on = tone.levelDbfs > dsp::kMinLevelDbfs;
      } else {
        tone.on = percent > 0;
        tone.levelDbfs = tone.on ? dsp::PercentToDbfs(percent) : dsp::kMinLevelDbfs;
      }
    };
    level(s.tone1, seen_[kLevel1], o.a1);
    level(s.tone2, seen_[kLevel2], o.a2);
    if (seen_[kTone]) {
      s.tone1 = tones_[0];
      s.tone2 = tones_.size() > 1 ? tones_[1] : dsp::PreciseTone{false, 0.0, dsp::kMinLevelDbfs};
      s.moreTones.assign(tones_.begin() + std::min<std::ptrdiff_t>(2, std::ssize(tones_)),
                         tones_.end());
    }
    if (!seen_[kDelayUs]) s.delayUs = o.delay / 10.0;
  }

  CLI::App app_;
  std::vector<std::string> words_;
  std::vector<std::string> pending_;  // the words CLI11 has not taken, the next one last
  std::size_t done_ = 0;              // words before this index are taken
  std::array<Rule, kSlotCount> rules_;
  std::vector<std::pair<std::string, Slot>> bySpelling_;
  bool scanning_ = false;
  bool help_ = false;
  bool version_ = false;
  bool precise_ = false;
  std::int32_t rate_ = kSampleRate;
  std::optional<std::string> rateText_;
  std::array<bool, kSlotCount> seen_{};
  std::vector<dsp::PreciseTone> tones_;
  std::optional<std::int64_t> millihertz1_;
  std::optional<std::int64_t> millihertz2_;
  Options options_;
};

}  // namespace

ParseResult ParseCommandLine(std::span<const std::string_view> args) { return Parser(args).Run(); }

ParseResult ParseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseCommandLine(std::span<const std::string_view>(args));
}

}  // namespace iqtone::render
