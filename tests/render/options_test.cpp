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

ParseResult Parse(const std::vector<std::string>& words) {
  std::vector<std::string_view> views(words.begin(), words.end());
  return ParseCommandLine(std::span<const std::string_view>(views));
}

struct Good {
  std::vector<std::string> args;
  Options expect;
};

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

TEST(RenderOptions, RejectedCommandLinesNameTheOptionAndItsRange) {
  const std::string f = " must be an integer from -24000 to 24000 Hz";
  const std::string a = " must be an integer from 0 to 100 (percent)";
  const std::string d = " must be an integer from -200 to 200 (units of 0.1 us)";
  const std::string s = "--seconds must be a number from 0 to 1000000";
  const std::vector<std::string> len = {"--seconds", "1", "-o", "a.wav"};
  auto plus = [&len](std::vector<std::string> v) {
    v.insert(v.end(), len.begin(), len.end());
    return v;
  };
  const std::vector<Bad> cases = {
      {plus({"--f1", "24001"}), "--f1" + f},
      {plus({"--f2", "-24001"}), "--f2" + f},
      {plus({"--f1", "1000.5"}), "--f1" + f},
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
      {plus({"--freq1", "5"}), "unknown option --freq1 (see --help)"},
      {plus({"-f", "5"}), "unknown option -f (see --help)"},
      {plus({"extra.wav"}), "unexpected argument 'extra.wav' (options start with --, see --help)"},
      // The first fault is the one reported.
      {{"--a1", "500", "--f1", "99999", "--seconds", "1", "-o", "a.wav"}, "--a1" + a},
  };
  for (const auto& c : cases) {
    const ParseResult r = Parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.action, Action::kError);
    EXPECT_EQ(r.error, c.message);
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
  }
}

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
  EXPECT_TRUE(iqtone::render::ParseInteger("000000000000000000000000000005", -5, 5, v));
  EXPECT_EQ(v, 5);
  // 2^64 + 5 would wrap to 5 in unchecked 64-bit arithmetic.
  EXPECT_FALSE(iqtone::render::ParseInteger("18446744073709551621", -5, 5, v));
  EXPECT_FALSE(iqtone::render::ParseInteger("-18446744073709551621", -5, 5, v));
  EXPECT_FALSE(iqtone::render::ParseInteger(std::string(5000, '9'), -5, 5, v));
  EXPECT_FALSE(iqtone::render::ParseInteger("", -5, 5, v));
  EXPECT_FALSE(iqtone::render::ParseInteger("+", -5, 5, v));
  EXPECT_FALSE(iqtone::render::ParseInteger("--5", -5, 5, v));
  EXPECT_FALSE(iqtone::render::ParseInteger("5 ", -5, 5, v));
}

TEST(RenderOptions, UsageMentionsEveryOption) {
  const std::string usage = iqtone::render::UsageText();
  for (const char* name : {"--f1", "--a1", "--f2", "--a2", "--delay", "--seconds", "--frames",
                           "-o FILE", "-o -", "--help", "--version"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
}

}  // namespace
