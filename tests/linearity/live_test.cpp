// The real iqtone-linearity live through the private sound servers: the stepped two-tone played
// on a null sink and its monitor recorded. The loop neither compresses nor distorts, so every
// step must come back at the drive it was played at, in phase with the lowest, and without
// products; and a device that is not there is refused with one line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../calibrate/loop_sinks.h"
#include "../render/support.h"

namespace {

using rendertest::Invocation;
using rendertest::Result;

Result Linearity(std::vector<std::string> args) {
  return rendertest::RunProgram(Invocation(std::move(args)).Program(IQTONE_LINEARITY_EXE));
}

TEST(LinearityLive, ACleanLoopComesBackAsPlayed) {
  looptest::LoopSinks sinks(48000);
  ASSERT_TRUE(sinks.Made());
  const Result r =
      Linearity({"--output", sinks.out, "--input", sinks.out + ".monitor", "--from", "-30", "--to",
                 "0", "--step-db", "3", "--step-seconds", "0.2", "--json"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  EXPECT_EQ(r.err, "");  // no progress line off a terminal
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["rate"], 48000);
  ASSERT_EQ(j["steps"].size(), 11u);
  EXPECT_NEAR(j["smallSignalGainDb"].get<double>(), 0.0, 0.05);
  for (const auto& s : j["steps"]) {
    SCOPED_TRACE(s["driveDbfsPep"].get<double>());
    EXPECT_NEAR(s["gainChangeDb"].get<double>(), 0.0, 0.02);
    EXPECT_NEAR(s["phaseChangeDeg"].get<double>(), 0.0, 0.1);
    EXPECT_LT(s["imd3"]["dbc"].get<double>(), -100.0);
  }
  EXPECT_TRUE(j["compression"].is_null());
  EXPECT_TRUE(j["intercept"].is_null());
  EXPECT_FALSE(j["interceptNote"].get<std::string>().empty());

  const Result gone = Linearity({"--output", "no_such_sink", "--input", sinks.out + ".monitor"});
  EXPECT_TRUE(gone.Exited(1)) << gone.Describe();
  EXPECT_EQ(gone.err.rfind("iqtone-linearity: ", 0), 0u) << gone.err;
  EXPECT_EQ(gone.err.find('\n'), gone.err.size() - 1) << gone.err;
  EXPECT_TRUE(gone.out.empty());
}

}  // namespace
