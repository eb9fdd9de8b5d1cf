/*
 * Feeds command lines to ParseCommandLine and checks the options or the exact error line that come
 * back, for the classic two-tone mode and for --precise, without running the program. The larger
 * tests loop over a table whose rows pair the arguments with the expected result, and trace the
 * arguments so that a failure names its row. Small helpers add what a row is not about, such as a
 * valid length and output, so that one fault at a time is in play. The number parsers underneath
 * are also called directly, for rounding, exact steps and overflow.
 */
#include "render/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/wav.h"

namespace {

using iqtone::render::Action;
using iqtone::render::Options;
using iqtone::render::ParseCommandLine;
using iqtone::render::ParseResult;

// Takes the words after the program's name. The views point into the caller's strings and their
// vector dies when Parse returns, while the tests read the error and the output name afterwards,
// so a ParseResult has to own its text.
ParseResult Parse(const std::vector<std::string>& words) {
  std::vector<std::string_view> views(words.begin(), words.end());
  return ParseCommandLine(std::span<const std::string_view>(views));
}

struct Good {
  std::vector<std::string> args;
  Options expect;
};

// Fills in the classic settings alone; the precise ones keep the defaults of Options, and the loop
// that uses these rows does not compare them.
Options With(int f1, int a1, int f2, int a2, int delay, std::int64_t frames, std::string out) {
  Options o;
  o.f1 = f1;
  o.a1 = a1;
  o.f2 = f2;
  o.a2 = a2;
  o.delay = delay;
  o.frames = frames;
  o.output = std::move(out);
  return o;
}

TEST(RenderOptions, AcceptedCommandLinesGiveTheirSettings) {
  // The classic mode runs at 48000 frames/s, so .25 seconds is 12000 frames and a million seconds
  // is 48,000,000,000. That is past 32 bits, so the count has to stay 64-bit all the way from the
  // parser to Options.
  const std::vector<Good> cases = {
      // Only the length and the output: the window's start-up settings.
      {{"--seconds", "1", "-o", "a.wav"}, With(1000, 100, 0, 0, 0, 48000, "a.wav")},
      {{"--f1", "-24000", "--a1", "0", "--f2", "24000", "--a2", "100", "--delay", "-200",
        "--frames", "7", "-o", "-"},
       With(-24000, 0, 24000, 100, -200, 7, "-")},
      // Negative values as separate words, --name=value, the long output spelling.
      {{"--f2=-3000", "--a2=50", "--delay", "200", "--frames=0", "--output", "x.wav"},
       With(1000, 100, -3000, 50, 200, 0, "x.wav")},
      {{"--output=dir/y.wav", "--f1", "+250", "--seconds", ".25"},
       With(250, 100, 0, 0, 0, 12000, "dir/y.wav")},
      // A file name that starts with a dash is still the value of -o.
      {{"-o", "-x.wav", "--seconds", "0"}, With(1000, 100, 0, 0, 0, 0, "-x.wav")},
      // The plain WAV limit and past it: a longer file becomes RF64.
      {{"--frames", "1073741814", "-o", "big.wav"},
       With(1000, 100, 0, 0, 0, iqtone::render::kMaxWavFrames, "big.wav")},
      {{"--frames", "1073741815", "-o", "big.wav"},
       With(1000, 100, 0, 0, 0, iqtone::render::kMaxWavFrames + 1, "big.wav")},
      {{"--seconds", "1000000", "-o", "huge.wav"},
       With(1000, 100, 0, 0, 0, 48'000'000'000, "huge.wav")},
      {{"--seconds", "1000000", "-o", "-"}, With(1000, 100, 0, 0, 0, 48'000'000'000, "-")},
  };
  for (const auto& c : cases) {
    const ParseResult r = Parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Stops the test at the first refused row and prints the parser's reason, since the options of
    // a refused line are not worth comparing.
    ASSERT_EQ(r.action, Action::kRender) << r.error;
    EXPECT_EQ(r.options.f1, c.expect.f1);
    EXPECT_EQ(r.options.a1, c.expect.a1);
    EXPECT_EQ(r.options.f2, c.expect.f2);
    EXPECT_EQ(r.options.a2, c.expect.a2);
    EXPECT_EQ(r.options.delay, c.expect.delay);
    EXPECT_EQ(r.options.frames, c.expect.frames);
    EXPECT_EQ(r.options.output, c.expect.output);
  }
}

struct Bad {
  std::vector<std::string> args;
  std::string message;  // the whole error line after "iqtone-render: "
};

// Messages are compared whole, not by a fragment, so a change of wording or of a limit in the
// parser has to be made in these rows too.
TEST(RenderOptions, RejectedCommandLinesNameTheOptionAndItsRange) {
  const std::string f = " must be an integer from -24000 to 24000 Hz";
  const std::string a = " must be an integer from 0 to 100 (percent)";
  const std::string d = " must be an integer from -200 to 200 (units of 0.1 us)";
  const std::string s = "--seconds must be a number from 0 to 1000000";
  const std::vector<std::string> len = {"--seconds", "1", "-o", "a.wav"};
  // Puts the words under test ahead of a valid length and output. The line is then complete, so a
  // missing --seconds or -o cannot be the fault reported, and an option given here always has its
  // own value before the rest begins.
  auto plus = [&len](std::vector<std::string> v) {
    v.insert(v.end(), len.begin(), len.end());
    return v;
  };
  // Several numbers are picked to look valid after a 64-bit wrap: -18446744073709551616 is -2^64
  // and would become 0, and 184467440737095516160 seconds is ten times 2^64. The limit on
  // --seconds holds for the value as written: the extra 0.00001 s in 1000000.00001 is 0.48 of a
  // frame and would round away, yet the line is refused. Only 1000.5 earns the hint about
  // --precise, as 1e3 and 0x10 are no numbers in either mode. A near miss such as --fl gets a
  // suggestion; --freq1 gets none.
  const std::vector<Bad> cases = {
      {plus({"--f1", "24001"}), "--f1" + f},
      {plus({"--f2", "-24001"}), "--f2" + f},
      {plus({"--f1", "1000.5"}), "--f1" + f + "; --precise takes fractions of a hertz"},
      {plus({"--f1", "1e3"}), "--f1" + f},
      {plus({"--f1", "0x10"}), "--f1" + f},
      {plus({"--f1", " 5"}), "--f1" + f},
      {plus({"--f1", "-"}), "--f1" + f},
      {plus({"--f1="}), "--f1" + f},
      {plus({"--f2", "99999999999999999999999999999999"}), "--f2" + f},
      {plus({"--f2", "-18446744073709551616"}), "--f2" + f},
      {plus({"--a1", "101"}), "--a1" + a},
      {plus({"--a2", "-1"}), "--a2" + a},
      {plus({"--delay", "201"}), "--delay" + d},
      {plus({"--delay", "-201"}), "--delay" + d},
      {{"--seconds", "-1", "-o", "a.wav"}, s},
      {{"--seconds", "1e2", "-o", "a.wav"}, s},
      {{"--seconds", ".", "-o", "a.wav"}, s},
      {{"--seconds", "inf", "-o", "a.wav"}, s},
      {{"--seconds", "1000000.00001", "-o", "-"}, s},
      {{"--seconds", "184467440737095516160", "-o", "-"}, s},
      {{"--frames", "48000000001", "-o", "-"}, "--frames must be an integer from 0 to 48000000000"},
      {{"--frames", "1.5", "-o", "-"}, "--frames must be an integer from 0 to 48000000000"},
      {{"-o", "a.wav", "--f1"}, "--f1 needs a value, an integer from -24000 to 24000 Hz"},
      {{"--seconds", "1", "-o"},
       "-o needs a value, a file name: a .wav file, or - for raw audio on standard output"},
      {{"--seconds", "1", "-o", ""},
       "-o needs a file name: a .wav file, or - for raw audio on standard output"},
      {plus({"--f1", "10", "--f1", "20"}), "--f1 is given more than once"},
      {{"--seconds", "1", "-o", "a.wav", "--output", "b.wav"}, "--output is given more than once"},
      {{"--seconds", "1", "--frames", "5", "-o", "a.wav"},
       "--seconds and --frames cannot be used together; give one of them"},
      {{"-o", "a.wav"}, "the length is missing: give --seconds S or --frames N"},
      {{"--seconds", "1"},
       "the output is missing: give -o FILE.wav, or -o - for raw audio on standard output"},
      {plus({"--freq1", "5"}), "unknown option --freq1; see iqtone-render --help"},
      {plus({"-f", "5"}), "unknown option -f; see iqtone-render --help"},
      {plus({"--fl", "5"}), "unknown option --fl; did you mean --f1?"},
      {plus({"--presice"}), "unknown option --presice; did you mean --precise?"},
      {plus({"--secnods=1"}), "unknown option --secnods; did you mean --seconds?"},
      {plus({"extra.wav"}),
       "unexpected argument 'extra.wav': options start with --; see iqtone-render --help"},
      // The first fault is the one reported.
      {{"--a1", "500", "--f1", "99999", "--seconds", "1", "-o", "a.wav"}, "--a1" + a},
  };
  for (const auto& c : cases) {
    const ParseResult r = Parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.action, Action::kError);
    EXPECT_EQ(r.error, c.message);
    // The program reports a fault as a single line, so no message may carry a line break of its
    // own.
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
  }
}

// The parser cannot return at its first fault: in "--f1 99999 --help" the bad frequency comes
// first and help still wins. It also has to know which words are values, or the last case would
// show the help text instead of naming a file.
TEST(RenderOptions, HelpAndVersionWinOverEverythingElse) {
  EXPECT_EQ(Parse({"--help"}).action, Action::kHelp);
  EXPECT_EQ(Parse({"-h"}).action, Action::kHelp);
  EXPECT_EQ(Parse({"--f1", "99999", "--help"}).action, Action::kHelp);
  EXPECT_EQ(Parse({"--bogus", "--version"}).action, Action::kVersion);
  EXPECT_EQ(Parse({"--version"}).action, Action::kVersion);
  // "--help" as the value of -o is a file name, not a request for help.
  const ParseResult r = Parse({"-o", "--help", "--frames", "1"});
  EXPECT_EQ(r.action, Action::kRender);
  EXPECT_EQ(r.options.output, "--help");
}

TEST(RenderOptions, SecondsBecomeTheNearestWholeFrame) {
  struct Case {
    const char* text;
    std::int64_t frames;
  };
  // Text times 48000, rounded to the nearest frame. The two long rows sit just either side of a
  // half: 0.0000104166666666 gives 0.4999999999968 and goes to 0, while the same text ending in 7
  // gives 0.5000000000016 and goes to 1. The row with 24 decimals shows that surplus digits are
  // accepted and do not overflow.
  const Case cases[] = {
      {"0", 0},
      {"2", 96000},
      {"0.5", 24000},
      {"3.", 144000},
      {".25", 12000},
      {"0.1", 4800},   // a double product would give 4800.000000000001 and may floor wrongly
      {"0.00001", 0},  // 0.48 of a frame
      {"0.0000104166666666", 0},  // 0.49999... of a frame
      {"0.0000104166666667", 1},  // 0.50000... of a frame
      {"0.00002", 1},             // 0.96 of a frame
      {"1.000000000000000000000001", 48000},
      {"600", 28'800'000},
      {"22369.6", 1'073'740'800},
  };
  for (const auto& c : cases) {
    // Starts at -1 because 0 is a right answer in some rows; a parser that returned true without
    // storing a count would otherwise pass them.
    std::int64_t frames = -1;
    EXPECT_TRUE(iqtone::render::ParseSecondsAsFrames(c.text, frames)) << c.text;
    EXPECT_EQ(frames, c.frames) << c.text;
  }
}

TEST(RenderOptions, IntegersAreParsedWithoutOverflowAtAnyLength) {
  std::int64_t v = 0;
  EXPECT_TRUE(iqtone::render::ParseInteger("-0", -5, 5, v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(iqtone::render::ParseInteger("+5", -5, 5, v));
  EXPECT_EQ(v, 5);
  // Leading zeros add length but no value, so overflow has to be judged by the number reached and
  // not by how many digits there are.
  EXPECT_TRUE(iqtone::render::ParseInteger("000000000000000000000000000005", -5, 5, v));
  EXPECT_EQ(v, 5);
  // 2^64 + 5 would wrap to 5 in unchecked 64-bit arithmetic.
  EXPECT_FALSE(iqtone::render::ParseInteger("18446744073709551621", -5, 5, v));
  // The mirror case: -(2^64 + 5) would wrap to -5, which is the lowest value allowed here.
  EXPECT_FALSE(iqtone::render::ParseInteger("-18446744073709551621", -5, 5, v));
  EXPECT_FALSE(iqtone::render::ParseInteger(std::string(5000, '9'), -5, 5, v));
  EXPECT_FALSE(iqtone::render::ParseInteger("", -5, 5, v));
  EXPECT_FALSE(iqtone::render::ParseInteger("+", -5, 5, v));
  EXPECT_FALSE(iqtone::render::ParseInteger("--5", -5, 5, v));
  // A trailing space is enough to refuse the text: the whole of it must belong to the number.
  EXPECT_FALSE(iqtone::render::ParseInteger("5 ", -5, 5, v));
}

TEST(RenderOptions, UsageMentionsEveryOption) {
  const std::string usage = iqtone::render::UsageText();
  // -o is looked up in both its forms, a file and standard output. An option added to the parser
  // is covered only once its name joins this list.
  for (const char* name :
       {"--f1",       "--a1",      "--f2",        "--a2",          "--delay",   "--seconds",
        "--frames",   "-o FILE",   "-o -",        "--help",        "--version", "--precise",
        "--rate",     "--format",  "--dither",    "--dither-seed", "--level1",  "--level2",
        "--delay-us", "--gain-db", "--phase-deg", "--swap",        "--tone",    "--profile"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
}

}  // namespace

namespace {

using iqtone::dsp::PercentToDbfs;
using iqtone::dsp::PreciseSettings;
using iqtone::dsp::SampleFormat;

// Wraps the words in --precise at the front and a one-frame length and raw output at the end. An
// empty list thus gives the shortest accepted precise line, and rows that need --precise
// elsewhere, or another --frames, are written out in full.
std::vector<std::string> Precise(std::vector<std::string> v) {
  v.insert(v.begin(), "--precise");
  v.insert(v.end(), {"--frames", "1", "-o", "-"});
  return v;
}

// What a line with --precise and no tone options must give: tone 1 on at 1000 Hz and at the level
// of 100 percent, tone 2 off at the lowest level. Rate, format and the corrections come from
// PreciseSettings itself.
PreciseSettings Defaults() {
  PreciseSettings s;
  s.tone1 = {true, 1000.0, PercentToDbfs(100)};
  s.tone2 = {false, 0.0, iqtone::dsp::kMinLevelDbfs};
  return s;
}

// Compares field by field, so a field added to PreciseSettings needs a line here or no row will
// notice it. The doubles may differ by a few units in the last place, which leaves room for a
// decimal step being scaled to a double. Tone phases and moreTones are not compared here; the
// --tone test looks at those.
void ExpectSame(const PreciseSettings& got, const PreciseSettings& want) {
  EXPECT_EQ(got.rate, want.rate);
  EXPECT_EQ(got.format, want.format);
  for (auto [g, w] : {std::pair{got.tone1, want.tone1}, std::pair{got.tone2, want.tone2}}) {
    EXPECT_EQ(g.on, w.on);
    EXPECT_DOUBLE_EQ(g.freqHz, w.freqHz);
    EXPECT_DOUBLE_EQ(g.levelDbfs, w.levelDbfs);
  }
  EXPECT_DOUBLE_EQ(got.delayUs, want.delayUs);
  EXPECT_DOUBLE_EQ(got.gainDb, want.gainDb);
  EXPECT_DOUBLE_EQ(got.phaseDeg, want.phaseDeg);
  EXPECT_EQ(got.swap, want.swap);
  EXPECT_EQ(got.dither, want.dither);
  EXPECT_EQ(got.ditherSeed, want.ditherSeed);
}

TEST(RenderOptions, PreciseCommandLinesGiveTheirSettings) {
  struct Case {
    std::vector<std::string> args;
    PreciseSettings expect;
  };
  std::vector<Case> cases;
  cases.push_back({Precise({}), Defaults()});
  {
    // Every option at the far end of its range.
    PreciseSettings s;
    // The frequency limits are half the rate either way, so the two frequencies below are accepted
    // only because this rate raises the limit to 192000 Hz.
    s.rate = 384000;
    s.format = SampleFormat::kF32;
    // One step of 0.0001 dB above the lowest level, so the tone still counts as on; at -150
    // exactly it would be off.
    s.tone1 = {true, -192000.0, -150.0 + 0.0001};
    s.tone2 = {true, 191999.999, 0.0};
    s.delayUs = -1000.0;
    s.gainDb = 6.0;
    s.phaseDeg = -45.0;
    s.swap = true;
    s.dither = true;
    s.ditherSeed = 4294967295u;
    cases.push_back({Precise({"--rate",      "384000",        "--format",  "f32",
                              "--f1",        "-192000",       "--f2",      "191999.999",
                              "--level1",    "-149.9999",     "--level2",  "0",
                              "--delay-us",  "-1000",         "--gain-db", "6",
                              "--phase-deg", "-45",           "--swap",    "--dither",
                              "tpdf",        "--dither-seed", "4294967295"}),
                     s});
  }
  {
    // Formats and dither in any case, as SCPI takes them (S24, TPDF).
    PreciseSettings s = Defaults();
    s.format = SampleFormat::kS24;
    s.dither = true;
    cases.push_back({Precise({"--format", "S24", "--dither", "TPDF"}), s});
  }
  {
    // The finest steps, trailing zeros beyond them, and the classic spellings of level and
    // delay, which keep their classic meaning.
    PreciseSettings s = Defaults();
    s.rate = 44100;
    s.format = SampleFormat::kS24;
    s.tone1 = {true, 22050.0, PercentToDbfs(7)};
    s.tone2 = {true, -0.001, PercentToDbfs(50)};
    // --delay counts tenths of a microsecond, so -200 becomes -20 us, whereas --delay-us takes
    // microseconds directly.
    s.delayUs = -20.0;
    cases.push_back({Precise({"--rate", "44100", "--format", "s24", "--f1", "22050.000000", "--a1",
                              "7", "--f2", "-.001", "--a2", "50", "--delay", "-200"}),
                     s});
  }
  {
    PreciseSettings s = Defaults();
    s.format = SampleFormat::kS32;
    s.tone1.levelDbfs = -0.0001;
    s.tone2 = {false, 5.0, -150.0};  // at -150 dBFS a tone is silent
    s.delayUs = 0.000001;
    s.gainDb = -0.0001;
    s.phaseDeg = 44.9999;
    s.dither = false;
    s.ditherSeed = 0;
    cases.push_back({Precise({"--format=s32", "--level1=-0.0001", "--f2", "5", "--level2", "-150",
                              "--delay-us", "0.000001", "--gain-db", "-0.0001", "--phase-deg",
                              "44.9999", "--dither", "none", "--dither-seed", "0"}),
                     s});
  }
  {
    // The mode and the rate count wherever they stand on the line.
    PreciseSettings s = Defaults();
    // 30000.5 Hz lies beyond the 24000 Hz limit of the default rate but within the 48000 Hz of
    // this one. As --rate and --precise come last on the line, the parser has to know both before
    // it judges --f1, or this row is refused.
    s.rate = 96000;
    s.tone1.freqHz = 30000.5;
    cases.push_back(
        {{"--f1", "30000.5", "--frames", "1", "-o", "-", "--rate", "96000", "--precise"}, s});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult r = Parse(c.args);
    ASSERT_EQ(r.action, Action::kRender) << r.error;
    EXPECT_TRUE(r.options.precise);
    ExpectSame(r.options.settings, c.expect);
  }
  // Without --precise nothing of this reaches the classic render.
  EXPECT_FALSE(Parse({"--frames", "1", "-o", "-"}).options.precise);
}

TEST(RenderOptions, PreciseOptionsAreCheckedForRangeStepAndMode) {
  const std::string only = " is only for the precise mode; add --precise";
  const std::vector<std::string> len = {"--frames", "1", "-o", "-"};
  // Builds a line that is complete but lacks --precise, so the missing mode is the one thing left
  // to complain about.
  auto classic = [&len](std::vector<std::string> v) {
    v.insert(v.end(), len.begin(), len.end());
    return v;
  };
  const std::string f48 = " must be a number from -24000 to 24000 Hz with at most 3 decimals";
  const std::string level = " must be a number from -150 to 0 (dBFS) with at most 4 decimals";
  // The mode is checked before the value: --gain-db without one, followed by --frames, still
  // reports the mode. Limits follow the rate wherever it stands, both for the frequencies and for
  // the length, where 96000 frames/s times 1000000 s allows 96000000000 frames. When two spellings
  // of one setting clash, the message names the classic one first whatever the order on the line.
  // In the last row both values are bad, and the one standing first is reported, although the rate
  // must be known early to set the limits.
  const std::vector<Bad> cases = {
      // Options of the precise mode alone.
      {classic({"--rate", "48000"}), "--rate" + only},
      {classic({"--format", "s16"}), "--format" + only},
      {classic({"--dither", "none"}), "--dither" + only},
      {classic({"--dither-seed", "1"}), "--dither-seed" + only},
      {classic({"--level1", "-6"}), "--level1" + only},
      {classic({"--level2", "-6"}), "--level2" + only},
      {classic({"--delay-us", "1"}), "--delay-us" + only},
      {classic({"--gain-db", "1"}), "--gain-db" + only},
      {classic({"--phase-deg", "1"}), "--phase-deg" + only},
      {classic({"--swap"}), "--swap" + only},
      {classic({"--gain-db"}), "--gain-db" + only},
      // Without --precise, frequencies stay whole numbers.
      {classic({"--f1", "1000.5"}),
       "--f1 must be an integer from -24000 to 24000 Hz; --precise takes fractions of a hertz"},
      // Choices.
      {Precise({"--rate", "22050"}),
       "--rate must be one of 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000"},
      {Precise({"--rate", "48000.0"}),
       "--rate must be one of 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000"},
      {Precise({"--format", "s8"}), "--format must be s16, s24, s32 or f32"},
      {Precise({"--dither-seed", "4294967296"}),
       "--dither-seed must be an integer from 0 to 4294967295"},
      {Precise({"--dither-seed", "-1"}), "--dither-seed must be an integer from 0 to 4294967295"},
      // Ranges: the frequency's follows the rate.
      {Precise({"--f1", "24000.001"}), "--f1" + f48},
      {Precise({"--f2", "-30000", "--rate", "48000"}), "--f2" + f48},
      {Precise({"--rate", "96000", "--f2", "-48000.001"}),
       "--f2 must be a number from -48000 to 48000 Hz with at most 3 decimals"},
      {Precise({"--rate", "44100", "--f1", "22050.5"}),
       "--f1 must be a number from -22050 to 22050 Hz with at most 3 decimals"},
      {Precise({"--level1", "0.0001"}), "--level1" + level},
      {Precise({"--level2", "-150.0001"}), "--level2" + level},
      {Precise({"--delay-us", "1000.000001"}),
       "--delay-us must be a number from -1000 to 1000 (us) with at most 6 decimals"},
      {Precise({"--gain-db", "-6.0001"}),
       "--gain-db must be a number from -6 to 6 (dB) with at most 4 decimals"},
      {Precise({"--phase-deg", "45.0001"}),
       "--phase-deg must be a number from -45 to 45 (degrees) with at most 4 decimals"},
      // Steps: a value finer than the option's step is refused, not rounded.
      {Precise({"--f1", "1000.0005"}), "--f1" + f48},
      {Precise({"--level1", "-3.00001"}), "--level1" + level},
      {Precise({"--delay-us", "0.0000001"}),
       "--delay-us must be a number from -1000 to 1000 (us) with at most 6 decimals"},
      {Precise({"--gain-db", "0.00001"}),
       "--gain-db must be a number from -6 to 6 (dB) with at most 4 decimals"},
      {Precise({"--phase-deg", "0.00005"}),
       "--phase-deg must be a number from -45 to 45 (degrees) with at most 4 decimals"},
      // Strict numbers, as for the classic options.
      {Precise({"--f1", "1e3"}), "--f1" + f48},
      {Precise({"--gain-db", "."}),
       "--gain-db must be a number from -6 to 6 (dB) with at most 4 decimals"},
      {Precise({"--level1", "-inf"}), "--level1" + level},
      // The length follows the rate.
      {{"--precise", "--rate", "96000", "--frames", "96000000001", "-o", "-"},
       "--frames must be an integer from 0 to 96000000000"},
      // Two ways of saying the same thing.
      {Precise({"--a1", "50", "--level1", "-6"}),
       "--a1 and --level1 cannot be used together; give one of them"},
      {Precise({"--level2", "-6", "--a2", "50"}),
       "--a2 and --level2 cannot be used together; give one of them"},
      {Precise({"--delay", "5", "--delay-us", "0.5"}),
       "--delay and --delay-us cannot be used together; give one of them"},
      // Flags take no value and, like every option, come once.
      {Precise({"--swap=yes"}), "--swap takes no value"},
      {Precise({"--swap="}), "--swap takes no value"},
      {Precise({"--precise"}), "--precise is given more than once"},
      {Precise({"--rate", "96000", "--rate", "96000"}), "--rate is given more than once"},
      {{"--precise", "--frames", "1", "-o", "-", "--rate"},
       "--rate needs a value, one of 44100, 48000, 88200, 96000, 176400, 192000, 352800, "
       "384000"},
      // Still the first fault on the line.
      {Precise({"--gain-db", "9", "--rate", "1"}),
       "--gain-db must be a number from -6 to 6 (dB) with at most 4 decimals"},
  };
  for (const auto& c : cases) {
    const ParseResult r = Parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.action, Action::kError);
    EXPECT_EQ(r.error, c.message);
  }
}

// The tones of a --tone list in the order given: tone 1, tone 2, then the others.
std::vector<iqtone::dsp::PreciseTone> ToneList(const PreciseSettings& s) {
  // tone1 and tone2 are plain members, so the list has at least two entries; after a single --tone
  // the second one is an off tone, which the expected lists have to include.
  std::vector<iqtone::dsp::PreciseTone> all = {s.tone1, s.tone2};
  all.insert(all.end(), s.moreTones.begin(), s.moreTones.end());
  return all;
}

TEST(RenderOptions, ToneListGivesEveryToneItsFrequencyLevelAndPhase) {
  using iqtone::dsp::PreciseTone;
  const double plain = PercentToDbfs(100);  // the level of --a1's default
  // What tone 2 must be when the list gives one tone only. A tone given at -150 is off as well but
  // keeps its frequency, as the row with 5:-150 shows.
  const PreciseTone off{false, 0.0, iqtone::dsp::kMinLevelDbfs};
  struct Case {
    std::vector<std::string> args;
    std::vector<PreciseTone> expect;  // tone 1, tone 2, the others
  };
  std::vector<Case> cases = {
      {Precise({"--tone", "1000"}), {{true, 1000.0, plain, 0.0}, off}},
      {Precise({"--tone=-3000.125:-12.5:90", "--tone", "+7000:0:-359.9999", "--tone", "5:-150"}),
       {{true, -3000.125, -12.5, 90.0}, {true, 7000.0, 0.0, -359.9999}, {false, 5.0, -150.0, 0.0}}},
      {Precise({"--rate", "96000", "--tone", "47999.999:-6:360", "--tone", "-47999.999"}),
       {{true, 47999.999, -6.0, 360.0}, {true, -47999.999, plain, 0.0}}},
  };
  // As many tones as a stream holds, each its own.
  Case full{Precise({}), {}};
  for (int i = 0; i < iqtone::dsp::kMaxTones; ++i) {
    // Gives 100, -350.5, 601 and so on, with the sign alternating, so no two tones can be mistaken
    // for each other. The last, at i = 63, is -15881.5 Hz, inside the 24000 Hz limit of the
    // default rate.
    const double f = (i % 2 == 0 ? 1 : -1) * (100.0 + 250.5 * i);
    // Each tone goes in right after --precise, ahead of those already there, and its expected
    // entry goes to the front to match, so both lists run from the last i down to 0.
    // std::to_string writes six decimals, as in 601.000000; that passes the limit of three because
    // the surplus digits are zeros.
    full.args.insert(
        full.args.begin() + 1,
        {"--tone", std::to_string(f) + ":-" + std::to_string(i) + ":" + std::to_string(i * 5)});
    full.expect.insert(full.expect.begin(), {true, f, -1.0 * i, 5.0 * i});
  }
  cases.push_back(full);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ParseResult r = Parse(c.args);
    ASSERT_EQ(r.action, Action::kRender) << r.error;
    const std::vector<PreciseTone> got = ToneList(r.options.settings);
    // Has to stop the test when the sizes differ, because the loop below indexes both lists by the
    // size of one.
    ASSERT_EQ(got.size(), c.expect.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].on, c.expect[i].on);
      EXPECT_DOUBLE_EQ(got[i].freqHz, c.expect[i].freqHz);
      EXPECT_DOUBLE_EQ(got[i].levelDbfs, c.expect[i].levelDbfs);
      EXPECT_DOUBLE_EQ(got[i].phaseDeg, c.expect[i].phaseDeg);
    }
  }
  // No card.json is created here: parsing keeps the name and must not depend on the file being
  // there.
  const ParseResult p = Parse(Precise({"--profile", "card.json"}));
  ASSERT_EQ(p.action, Action::kRender) << p.error;
  EXPECT_EQ(p.options.profile, "card.json");
  EXPECT_EQ(Parse(Precise({})).options.profile, "");
}

TEST(RenderOptions, ToneListAndProfileAreChecked) {
  // These endings begin with the closing quote, since each row first spells out the argument as
  // the user gave it. The limits are exclusive here: --tone 24000 is refused at 48000 frames/s,
  // whereas --f1 takes 24000.
  const std::string f48 =
      "': the frequency must be a number above -24000 and below 24000 Hz with at most 3 decimals";
  const std::string level =
      "': the level must be a number from -150 to 0 (dBFS) with at most 4 decimals";
  const std::string phase =
      "': the phase must be a number from -360 to 360 (degrees) with at most 4 decimals";
  std::vector<std::string> tooMany;
  // The loop runs to kMaxTones inclusive, which makes one tone more than a stream holds; each is
  // valid by itself, so only their number is at fault.
  for (int i = 0; i <= iqtone::dsp::kMaxTones; ++i) {
    tooMany.insert(tooMany.end(), {"--tone", std::to_string(100 + i)});
  }
  // The parts of a tone are judged from left to right and the first bad one is reported. A part
  // may be left out along with its colon, but a colon with nothing after it, as in 1000: or
  // 1000:-6:, is a fault and does not fall back to the default. With several tones the message
  // quotes the faulty one, here 2000:x and not 1000. A clash with --f1, --a2 and the like names
  // --tone first, even when it comes second on the line.
  const std::vector<Bad> cases = {
      {{"--tone", "1000", "--frames", "1", "-o", "-"},
       "--tone is only for the precise mode; add --precise"},
      {{"--profile", "p.json", "--frames", "1", "-o", "-"},
       "--profile is only for the precise mode; add --precise"},
      {Precise(tooMany), "--tone is given more than 64 times; a stream holds at most 64 tones"},
      {Precise({"--tone", "24000"}), "--tone '24000" + f48},
      {Precise({"--tone", "-24000"}), "--tone '-24000" + f48},
      {Precise({"--rate", "44100", "--tone", "22050"}),
       "--tone '22050': the frequency must be a number above -22050 and below 22050 Hz with at "
       "most 3 decimals"},
      {Precise({"--tone", "nan"}), "--tone 'nan" + f48},
      {Precise({"--tone", "inf:-6"}), "--tone 'inf:-6" + f48},
      {Precise({"--tone", "1e3"}), "--tone '1e3" + f48},
      {Precise({"--tone", "1000.0001"}), "--tone '1000.0001" + f48},
      {Precise({"--tone", ":-6"}), "--tone ':-6" + f48},
      {Precise({"--tone="}), "--tone '" + f48},
      {Precise({"--tone", "1000:"}), "--tone '1000:" + level},
      {Precise({"--tone", "1000:nan"}), "--tone '1000:nan" + level},
      {Precise({"--tone", "1000:0.0001"}), "--tone '1000:0.0001" + level},
      {Precise({"--tone", "1000:-150.0001"}), "--tone '1000:-150.0001" + level},
      {Precise({"--tone", "1000:-6:"}), "--tone '1000:-6:" + phase},
      {Precise({"--tone", "1000:-6:360.0001"}), "--tone '1000:-6:360.0001" + phase},
      {Precise({"--tone", "1000:-6:0.00001"}), "--tone '1000:-6:0.00001" + phase},
      {Precise({"--tone", "1000:-6:90:1"}), "--tone '1000:-6:90:1': a tone is HZ[:DBFS[:DEG]]"},
      {Precise({"--tone", "1000", "--tone", "2000:x"}), "--tone '2000:x" + level},
      // The list stands instead of the two tones' own options, wherever they stand.
      {Precise({"--tone", "1000", "--f1", "5"}),
       "--tone and --f1 cannot be used together; give every tone with --tone"},
      {Precise({"--a2", "5", "--tone", "1000"}),
       "--tone and --a2 cannot be used together; give every tone with --tone"},
      {Precise({"--tone", "1000", "--level1", "-6"}),
       "--tone and --level1 cannot be used together; give every tone with --tone"},
      {Precise({"--tone", "1000", "--f2", "5"}),
       "--tone and --f2 cannot be used together; give every tone with --tone"},
      {Precise({"--profile="}), "--profile needs a calibration profile's file name"},
      {Precise({"--profile", "a.json", "--profile", "b.json"}),
       "--profile is given more than once"},
  };
  for (const auto& c : cases) {
    const ParseResult r = Parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.action, Action::kError);
    EXPECT_EQ(r.error, c.message);
  }
}

TEST(RenderOptions, FixedPointValuesAreExactSteps) {
  struct Case {
    const char* text;
    int decimals;
    bool ok;
    std::int64_t steps;
  };
  // The result is the number times ten to the power of decimals, as a whole number: +1.5 at 3
  // decimals is 1500 steps and -.001 is -1. Digits past the last step are accepted only if they
  // are zeros, so 1.2340000 gives 1234 but 1.2345 is refused instead of rounded. The same holds at
  // 0 decimals for 12.0 and 12.5.
  const Case cases[] = {
      {"0", 3, true, 0},
      {"-0", 3, true, 0},
      {"+1.5", 3, true, 1500},
      {"-.001", 3, true, -1},
      {"2.", 3, true, 2000},
      {"1.2340000", 3, true, 1234},
      {"1.2345", 3, false, 0},
      {"", 3, false, 0},
      {".", 3, false, 0},
      {"-", 3, false, 0},
      {"1,5", 3, false, 0},
      {"1.5 ", 3, false, 0},
      {"0x10", 3, false, 0},
      {"1e3", 3, false, 0},
      {"12", 0, true, 12},
      {"12.0", 0, true, 12},
      {"12.5", 0, false, 0},
      {"1000", 6, true, 1'000'000'000},
      {"1000.000001", 6, false, 0},  // out of the range below
  };
  for (const auto& c : cases) {
    // -99 is the answer of no row, so returning true without storing a result is caught.
    std::int64_t steps = -99;
    // The range is given in steps, not in units: at 6 decimals 1,000,000,000 steps are 1000, and
    // 1000.000001 is one step too many.
    EXPECT_EQ(
        iqtone::render::ParseFixedPoint(c.text, c.decimals, -1'000'000'000, 1'000'000'000, steps),
        c.ok)
        << c.text;
    if (c.ok) {
      EXPECT_EQ(steps, c.steps) << c.text;
    }
  }
  // No overflow at any length.
  std::int64_t steps = 0;
  EXPECT_FALSE(iqtone::render::ParseFixedPoint("18446744073709551621", 3, -5, 5, steps));
  EXPECT_FALSE(iqtone::render::ParseFixedPoint(std::string(5000, '9') + ".5", 3, -5, 5, steps));
  // The only digit that matters comes after 5000 zeros, so the parser has to read the fraction to
  // its end; the next check takes the same zeros without it.
  EXPECT_FALSE(
      iqtone::render::ParseFixedPoint("0." + std::string(5000, '0') + "1", 3, -5, 5, steps));
  EXPECT_TRUE(iqtone::render::ParseFixedPoint("0." + std::string(5000, '0'), 3, -5, 5, steps));
}

TEST(RenderOptions, SecondsFollowThePreciseRate) {
  const ParseResult r = Parse({"--precise", "--rate", "384000", "--seconds", "0.5", "-o", "-"});
  ASSERT_EQ(r.action, Action::kRender) << r.error;
  // Half a second at 384000 frames/s; at the classic 48000 it would be 24000.
  EXPECT_EQ(r.options.frames, 192000);
  const ParseResult c = Parse({"--precise", "--rate", "44100", "--seconds", "1000000", "-o", "-"});
  ASSERT_EQ(c.action, Action::kRender) << c.error;
  // The limit of a million seconds holds at every rate, so the largest frame count scales with it:
  // 44100 times 1000000.
  EXPECT_EQ(c.options.frames, 44'100'000'000);
}

}  // namespace
