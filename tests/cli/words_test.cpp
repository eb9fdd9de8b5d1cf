// The shared words of the programs where their rules have edges: which "-0" is a negative zero,
// which misspelling is near enough to suggest a name.
#include <gtest/gtest.h>

#include "cli/commandline.h"
#include "measure/numbertext.h"

namespace {

using iqtone::cli::nearestName;
using iqtone::measure::withoutNegativeZeros;

TEST(CliWords, OnlyANumberThatRoundedToZeroLosesItsSign) {
  const struct {
    const char* in;
    bool plus;
    const char* out;
  } cases[] = {
      {"-0.000 Hz", false, "0.000 Hz"},
      {"gain -0.0000 dB, phase +0.0000 deg", true, "gain +0.0000 dB, phase +0.0000 deg"},
      {"{\"gainDb\":-0.00000,\"x\":[-0,-0.0]}", false, "{\"gainDb\":0.00000,\"x\":[0,0.0]}"},
      {"-0.001 and -10 and -0.5 stay", false, "-0.001 and -10 and -0.5 stay"},
      {"alsa_output.usb-0 and hw-0.0 are names", false, "alsa_output.usb-0 and hw-0.0 are names"},
      {"--delay-us -0.00000", false, "--delay-us 0.00000"},
      {"-0e5 is not zero-looking text", false, "-0e5 is not zero-looking text"},
      {"-", false, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutNegativeZeros(c.in, c.plus), c.out) << c.in;
}

TEST(CliWords, ASlipOrAPartOfANameIsSuggestedAndNothingFarther) {
  const std::vector<std::string> names = {
      "--json", "--seconds", "--write-stimulus", "--f1", "--f2", "--device", "-o", "--output"};
  const struct {
    const char* given;
    const char* near;
  } cases[] = {
      {"--jsno", "--json"},                // two letters swapped
      {"--secnods=5", "--seconds"},        // with a value
      {"--stimulus", "--write-stimulus"},  // a part of the name
      {"--fl", "--f1"},                    // one slip in a short name
      {"--DEVICE", "--device"},            // case
      {"-f", ""},                          // too short to tell
      {"--frequency", ""},                 // nothing near
      {"--out", "--output"},
  };
  for (const auto& c : cases) EXPECT_EQ(nearestName(names, c.given), c.near) << c.given;
}

}  // namespace
