#include "render/options.h"

#include <CLI/CLI.hpp>
#include <array>
#include <cstdio>
#include <optional>
#include <vector>

namespace iqtone::render {

namespace {

enum class Kind {
  kInteger,    // a whole number in lo .. hi
  kFrequency,  // whole Hz; with --precise a decimal in millihertz within +-rate/2
  kSeconds,
  kFrames,
  kOutput,
  kFlag,
  kRate,
  kFormat,
  kDither,
  kFixed,  // a decimal with `decimals` places, lo .. hi in those steps
};

// What each option fills; also the index that "given more than once" tracks.
enum Slot : std::size_t {
  kF1,
  kA1,
  kF2,
  kA2,
  kDelay,
  kSeconds,
  kFrames,
  kOutput,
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
  kSlotCount
};

struct OptionDef {
  std::string_view name;
  std::string_view alias;  // another spelling of the same option, or empty
  Slot slot;
  Kind kind;
  bool preciseOnly;
  std::int64_t lo;
  std::int64_t hi;
  int decimals;
  std::string_view what;  // completes "--x must be ..." and "--x needs a value, ..."
};

constexpr std::int64_t kMaxSeed = 0xFFFFFFFFll;

constexpr std::array<OptionDef, kSlotCount> kOptionDefs{{
    {"--f1", "", kF1, Kind::kFrequency, false, -kMaxFrequency, kMaxFrequency, 0,
     "an integer from -24000 to 24000 Hz"},
    {"--a1", "", kA1, Kind::kInteger, false, 0, kMaxAmplitude, 0,
     "an integer from 0 to 100 (percent)"},
    {"--f2", "", kF2, Kind::kFrequency, false, -kMaxFrequency, kMaxFrequency, 0,
     "an integer from -24000 to 24000 Hz"},
    {"--a2", "", kA2, Kind::kInteger, false, 0, kMaxAmplitude, 0,
     "an integer from 0 to 100 (percent)"},
    {"--delay", "", kDelay, Kind::kInteger, false, -kMaxDelay, kMaxDelay, 0,
     "an integer from -200 to 200 (units of 0.1 us)"},
    {"--seconds", "", kSeconds, Kind::kSeconds, false, 0, kMaxSeconds, 0,
     "a number from 0 to 1000000"},
    {"--frames", "", kFrames, Kind::kFrames, false, 0, kMaxFrames, 0,
     "an integer from 0 to 48000000000"},
    {"-o", "--output", kOutput, Kind::kOutput, false, 0, 0, 0,
     "a file name: a .wav file, or - for raw audio on standard output"},
    {"--precise", "", kPrecise, Kind::kFlag, false, 0, 0, 0, ""},
    {"--rate", "", kRate, Kind::kRate, true, 0, 0, 0,
     "one of 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000"},
    {"--format", "", kFormat, Kind::kFormat, true, 0, 0, 0, "s16, s24, s32 or f32"},
    {"--dither", "", kDither, Kind::kDither, true, 0, 0, 0, "tpdf or none"},
    {"--dither-seed", "", kDitherSeed, Kind::kInteger, true, 0, kMaxSeed, 0,
     "an integer from 0 to 4294967295"},
    {"--level1", "", kLevel1, Kind::kFixed, true, -1'500'000, 0, 4,
     "a number from -150 to 0 (dBFS) with at most 4 decimals"},
    {"--level2", "", kLevel2, Kind::kFixed, true, -1'500'000, 0, 4,
     "a number from -150 to 0 (dBFS) with at most 4 decimals"},
    {"--delay-us", "", kDelayUs, Kind::kFixed, true, -1'000'000'000, 1'000'000'000, 6,
     "a number from -1000 to 1000 (us) with at most 6 decimals"},
    {"--gain-db", "", kGainDb, Kind::kFixed, true, -60'000, 60'000, 4,
     "a number from -6 to 6 (dB) with at most 4 decimals"},
    {"--phase-deg", "", kPhaseDeg, Kind::kFixed, true, -450'000, 450'000, 4,
     "a number from -45 to 45 (degrees) with at most 4 decimals"},
    {"--swap", "", kSwap, Kind::kFlag, true, 0, 0, 0, ""},
}};

// Options that say the same thing in two ways: at most one of each pair.
constexpr std::array<std::array<Slot, 2>, 3> kAlternatives{{
    {kA1, kLevel1},
    {kA2, kLevel2},
    {kDelay, kDelayUs},
}};

const OptionDef& Def(std::size_t slot) { return kOptionDefs[slot]; }

// One thing found on the command line, in the order given.
struct Item {
  std::optional<Slot> slot;  // empty: a word that is no option of ours
  std::string word;          // the spelling used, or the stray word
  std::string value;
  bool valueAttached = false;  // a flag written as --flag=...
  bool valueMissing = false;   // the line ended before the value
};

// CLI11 finds the options and their values; the callbacks see, through the words CLI11 has not
// taken yet, exactly which words each option used. That keeps every message, the order of the
// faults and the spelling the user chose, and it keeps what this program has always refused
// (a short option glued to its value) refused.
class Tokenizer {
 public:
  explicit Tokenizer(std::span<const std::string_view> args) : words_(args.begin(), args.end()) {
    app_.set_help_flag();
    app_.allow_extras();
    for (const OptionDef& def : kOptionDefs) {
      Add(def, def.name);
      if (!def.alias.empty()) Add(def, def.alias);
    }
    // CLI11 takes the next word as the value of "--name=" with nothing after the '='; a
    // character no argument can hold keeps the value (empty) in its own word.
    for (auto it = words_.rbegin(); it != words_.rend(); ++it) {
      std::string w = *it;
      if (w.starts_with("--") && w.find('=') == w.size() - 1) w.push_back('\0');
      pending_.push_back(std::move(w));
    }
  }

  std::vector<Item> Run() {
    try {
      app_.parse(pending_);
      Strays(words_.size());
    } catch (const CLI::ParseError&) {
      // The one fault CLI11 finds itself: the line ends where a value should follow. The option
      // is the word it took last.
      const std::size_t end = Taken();
      if (end > done_) {
        Strays(end - 1);
        Item item;
        item.word = words_[end - 1];
        item.slot = Find(item.word);
        item.valueMissing = item.slot.has_value();
        items_.push_back(std::move(item));
        done_ = end;
      }
      Strays(words_.size());
    }
    return std::move(items_);
  }

 private:
  static std::optional<Slot> Find(std::string_view word) {
    for (const OptionDef& def : kOptionDefs) {
      if (word == def.name || (!def.alias.empty() && word == def.alias)) return def.slot;
    }
    return std::nullopt;
  }

  void Add(const OptionDef& def, std::string_view spelling) {
    const bool flag = def.kind == Kind::kFlag;
    CLI::Option* opt = app_.add_option(
        std::string(spelling),
        [this, &def, spelling, flag](const CLI::results_t&) {
          Took(def.slot, spelling, flag);
          return true;
        },
        "");
    opt->trigger_on_parse();
    if (flag) opt->expected(0);
  }

  std::size_t Taken() const { return words_.size() - pending_.size(); }

  void Took(Slot slot, std::string_view spelling, bool flag) {
    const std::size_t end = Taken();
    Item item;
    item.slot = slot;
    item.word = spelling;
    std::size_t begin = end - 1;
    const std::string& last = words_[end - 1];
    if (flag) {
      item.valueAttached = last != spelling;
    } else if (end >= done_ + 2 && words_[end - 2] == spelling) {
      begin = end - 2;
      item.value = last;
    } else if (spelling.starts_with("--") && last.size() > spelling.size() &&
               last.starts_with(spelling) && last[spelling.size()] == '=') {
      item.value = last.substr(spelling.size() + 1);
    } else {
      // "-oFILE" or "-o=FILE": never a spelling of this program.
      item.slot.reset();
      item.word = last;
    }
    Strays(begin);
    items_.push_back(std::move(item));
    done_ = end;
  }

  void Strays(std::size_t upTo) {
    for (; done_ < upTo; ++done_) {
      Item item;
      item.word = words_[done_];
      items_.push_back(std::move(item));
    }
  }

  CLI::App app_;
  std::vector<std::string> words_;
  std::vector<std::string> pending_;  // the words CLI11 has not taken, the next one last
  std::size_t done_ = 0;              // words before this index are in items_
  std::vector<Item> items_;
};

std::string StrayMessage(const std::string& word) {
  if (word.size() > 1 && word[0] == '-') {
    std::string name = word;
    if (word.starts_with("--")) name = word.substr(0, word.find('='));
    return "unknown option " + name + " (see --help)";
  }
  return "unexpected argument '" + word + "' (options start with --, see --help)";
}

bool ParseRate(std::string_view text, std::int32_t& rate) {
  std::int64_t v = 0;
  if (!ParseInteger(text, 0, 1'000'000, v) || !dsp::IsPreciseRate(static_cast<std::int32_t>(v))) {
    return false;
  }
  rate = static_cast<std::int32_t>(v);
  return true;
}

// Turns the items into options; the first fault found, in the order of the line, wins.
class Reader {
 public:
  Reader(bool precise, std::int32_t rate) : precise_(precise), rate_(rate) {
    result_.options.precise = precise;
    result_.options.settings.rate = rate;
  }

  void Take(const Item& item) {
    if (!item.slot) {
      Fail(StrayMessage(item.word));
      return;
    }
    const OptionDef& def = Def(*item.slot);
    if (def.preciseOnly && !precise_) {
      Fail(item.word + " is only for the precise mode; add --precise");
      return;
    }
    if (item.valueMissing) {
      Fail(item.word + " needs a value, " + What(def));
      return;
    }
    if (seen_[def.slot]) {
      Fail(item.word + " is given more than once");
      return;
    }
    seen_[def.slot] = true;
    if (def.kind == Kind::kFlag) {
      if (item.valueAttached) Fail(std::string(def.name) + " takes no value");
      if (def.slot == kSwap) result_.options.settings.swap = true;
      return;
    }
    if (!Store(def, item.value)) {
      Fail(item.word + (def.kind == Kind::kOutput ? " needs " : " must be ") + What(def));
    }
  }

  ParseResult Finish() {
    Options& o = result_.options;
    for (const auto& [a, b] : kAlternatives) {
      if (seen_[a] && seen_[b]) {
        Fail(std::string(Def(a).name) + " and " + std::string(Def(b).name) +
             " cannot be used together; give one of them");
      }
    }
    if (seen_[kSeconds] && seen_[kFrames]) {
      Fail("--seconds and --frames cannot be used together; give one of them");
    }
    if (!seen_[kSeconds] && !seen_[kFrames]) {
      Fail("the length is missing: give --seconds S or --frames N");
    }
    if (!seen_[kOutput]) {
      Fail("the output is missing: give -o FILE.wav, or -o - for raw audio on standard output");
    }
    if (!error_.empty()) {
      result_.action = Action::kError;
      result_.error = std::move(error_);
      return std::move(result_);
    }
    if (precise_) FoldIntoSettings(o);
    result_.action = Action::kRender;
    return std::move(result_);
  }

 private:
  void Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  // The ranges that follow the rate are spelled out for the rate given.
  std::string What(const OptionDef& def) const {
    if (!precise_) return std::string(def.what);
    const std::int64_t half = rate_ / 2;
    switch (def.kind) {
      case Kind::kFrequency:
        return "a number from " + std::to_string(-half) + " to " + std::to_string(half) +
               " Hz with at most 3 decimals";
      case Kind::kFrames:
        return "an integer from 0 to " + std::to_string(kMaxSeconds * rate_);
      default:
        return std::string(def.what);
    }
  }

  bool Store(const OptionDef& def, const std::string& value) {
    Options& o = result_.options;
    dsp::PreciseSettings& s = o.settings;
    std::int64_t v = 0;
    switch (def.kind) {
      case Kind::kInteger:
        if (!ParseInteger(value, def.lo, def.hi, v)) return false;
        break;
      case Kind::kFrequency:
        if (precise_) {
          const std::int64_t limit = std::int64_t{rate_} / 2 * 1000;
          if (!ParseFixedPoint(value, 3, -limit, limit, v)) return false;
          (def.slot == kF1 ? millihertz1_ : millihertz2_) = v;
          return true;
        }
        if (!ParseInteger(value, def.lo, def.hi, v)) return false;
        break;
      case Kind::kSeconds:
        return ParseSecondsAsFrames(value, o.frames, rate_);
      case Kind::kFrames:
        return ParseInteger(value, 0, kMaxSeconds * rate_, o.frames);
      case Kind::kOutput:
        if (value.empty()) return false;
        o.output = value;
        return true;
      case Kind::kRate:
        return ParseRate(value, s.rate);
      case Kind::kFormat: {
        const std::optional<dsp::SampleFormat> format = dsp::ParseSampleFormat(value);
        if (format) s.format = *format;
        return format.has_value();
      }
      case Kind::kDither:
        if (value != "tpdf" && value != "none") return false;
        s.dither = value == "tpdf";
        return true;
      case Kind::kFixed:
        if (!ParseFixedPoint(value, def.decimals, def.lo, def.hi, v)) return false;
        break;
      case Kind::kFlag:
        return true;
    }
    Assign(def.slot, v);
    return true;
  }

  // A number read in the option's own steps, into the field it sets.
  void Assign(Slot slot, std::int64_t v) {
    Options& o = result_.options;
    dsp::PreciseSettings& s = o.settings;
    const auto i32 = static_cast<std::int32_t>(v);
    switch (slot) {
      case kF1:
        o.f1 = i32;
        break;
      case kA1:
        o.a1 = i32;
        break;
      case kF2:
        o.f2 = i32;
        break;
      case kA2:
        o.a2 = i32;
        break;
      case kDelay:
        o.delay = i32;
        break;
      case kDitherSeed:
        s.ditherSeed = static_cast<std::uint64_t>(v);
        break;
      case kLevel1:
        s.tone1.levelDbfs = static_cast<double>(v) / 1e4;
        break;
      case kLevel2:
        s.tone2.levelDbfs = static_cast<double>(v) / 1e4;
        break;
      case kDelayUs:
        s.delayUs = static_cast<double>(v) / 1e6;
        break;
      case kGainDb:
        s.gainDb = static_cast<double>(v) / 1e4;
        break;
      case kPhaseDeg:
        s.phaseDeg = static_cast<double>(v) / 1e4;
        break;
      default:
        break;
    }
  }

  // Levels given in percent of the classic scale, the delay in its 0.1 us units, and the
  // frequencies all end up in the precise synthesizer's own terms.
  void FoldIntoSettings(const Options& o) {
    dsp::PreciseSettings& s = result_.options.settings;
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
    if (!seen_[kDelayUs]) s.delayUs = o.delay / 10.0;
  }

  bool precise_;
  std::int32_t rate_;
  std::array<bool, kSlotCount> seen_{};
  std::optional<std::int64_t> millihertz1_;
  std::optional<std::int64_t> millihertz2_;
  std::string error_;
  ParseResult result_;
};

}  // namespace

ParseResult ParseCommandLine(std::span<const std::string_view> args) {
  const std::vector<Item> items = Tokenizer(args).Run();

  // Help and version wherever an option may stand (not as the value of another option).
  bool help = false;
  bool version = false;
  for (const Item& item : items) {
    if (item.slot) continue;
    help = help || item.word == "--help" || item.word == "-h";
    version = version || item.word == "--version";
  }
  if (help || version) {
    ParseResult r;
    r.action = help ? Action::kHelp : Action::kVersion;
    return r;
  }

  // The mode and the rate decide how the other values read, wherever they stand on the line.
  bool precise = false;
  std::int32_t rate = kSampleRate;
  for (const Item& item : items) {
    if (item.slot == kPrecise) precise = true;
  }
  for (const Item& item : items) {
    if (precise && item.slot == kRate && !item.valueMissing) {
      ParseRate(item.value, rate);
      break;
    }
  }

  Reader reader(precise, rate);
  for (const Item& item : items) reader.Take(item);
  return reader.Finish();
}

ParseResult ParseCommandLine(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ParseCommandLine(std::span<const std::string_view>(args));
}

}  // namespace iqtone::render
