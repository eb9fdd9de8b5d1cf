// The real iqtone-analyze recording a live input with no sound server to reach: ALSA's default
// device is the stand-in card of tests/audio (see private_alsa.h), recording a complex tone from
// its formula, which the program must measure as exactly as a file of it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../audio/private_alsa.h"
#include "../render/support.h"
#include "analyze_support.h"

namespace {

using analyzetest::JsonNumber;
using analyzetest::OneErrorLine;
using analyzetest::ToneFrequencies;
using rendertest::Invocation;
using rendertest::Result;

constexpr double kTone = -1234.5;  // Hz, at half of full scale

Result Analyze(std::vector<std::string> args) {
  return rendertest::RunProgram(Invocation(std::move(args)).Program(IQTONE_ANALYZE_EXE));
}

class AnalyzeAlsaInput : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(alsa_.valid());
    alsa_.apply();
  }
  PrivateAlsa alsa_{IQTONE_ALSA_TEST_PLUGIN, "tone " + QByteArray::number(kTone)};
};

TEST_F(AnalyzeAlsaInput, MeasuresTheCardsToneAtEveryRateAndFormat) {
  struct Case {
    std::vector<std::string> args;
    double rate;
  };
  const std::vector<Case> cases = {{{}, 48000},  // the program's own choice: 48000, f32
                                   {{"--rate", "96000", "--format", "s24"}, 96000},
                                   {{"--rate", "8000", "--format", "s16"}, 8000},
                                   {{"--rate", "192000", "--format", "s32"}, 192000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"--json", "--input",   "default", "--start",
                                     "0.2",    "--seconds", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Analyze(args);
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.err, "") << "nothing lost, nothing resampled";
    EXPECT_NE(r.out.find("\"container\":\"live input\""), std::string::npos) << r.out;
    EXPECT_EQ(JsonNumber(r.out, "rate"), c.rate);
    EXPECT_EQ(JsonNumber(r.out, "frames"), c.rate);
    const std::vector<double> tones = ToneFrequencies(r.out);
    ASSERT_EQ(tones.size(), 1u) << r.out;
    EXPECT_NEAR(tones[0], kTone, 0.01);
    EXPECT_NEAR(JsonNumber(r.out, "levelDbfs", r.out.find("\"tones\"")), 20 * std::log10(0.5),
                0.05);
  }
}

TEST_F(AnalyzeAlsaInput, ADeviceAlsaDoesNotHaveEndsWithOneLine) {
  const Result r = Analyze({"--input", "hw:NoSuchCard,0", "--seconds", "1"});
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
  EXPECT_NE(r.err.find("ALSA has no input device of that name"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
