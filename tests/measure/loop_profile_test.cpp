// The calibration profile: written and read back to the same correction, and every broken file
// refused with one line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>

#include "measure/loopprofile.h"

namespace {

using iqtone::measure::CalibrationProfile;
using iqtone::measure::CorrectionFrom;
using iqtone::measure::LoopPoint;
using iqtone::measure::ParseProfile;
using iqtone::measure::ProfileToJson;
using iqtone::measure::ReadProfile;

// A profile whose correction is a known smooth function: a skew, a gain and a slow tilt.
std::complex<double> Known(double f) {
  // The magnitude stays between 0.95 and 1.05 and differs between the two sides, so a mix-up of
  // negative and positive frequencies shows. At 5000 Hz it is 1 + 0.05 * 0.762 = 1.038, with a
  // phase of 0.094 + 0.02 = 0.114 rad.
  return std::polar(1.0 + 0.05 * std::tanh(f / 5000.0), 2 * std::numbers::pi * f * 3e-6 + 0.02);
}

// The valid profile the tests start from. It is built the same on each call, so a test can spoil
// one copy and compare against another.
CalibrationProfile Sample() {
  CalibrationProfile p;
  p.rate = 48000;
  p.output = "iqtest";
  p.input = "iqtest2.monitor";
  p.created = "2026-12-15T19:00:00Z";
  p.gainDb = 0.4;
  p.phaseDeg = -1.1;
  p.skewUs = -3.0;
  std::vector<double> mags;
  // Steps of 15 % from 100 Hz give 39 magnitudes, the last near 20254 Hz, so the profile holds 78
  // points, 39 a side.
  for (double f = 100; f < 22000; f *= 1.15) mags.push_back(f);
  // Walking the magnitudes backwards puts the negative side in rising order, about -20254 up to
  // -100 Hz; the reader refuses points that do not rise.
  for (auto it = mags.rbegin(); it != mags.rend(); ++it)
    p.points.push_back({-*it, 0.1, 2.0, Known(-*it), -40.0, 120.0});
  for (double f : mags) p.points.push_back({f, 0.1, 2.0, Known(f), -40.0, 120.0});
  return p;
}

TEST(LoopProfile, WrittenAndReadBackGivesTheSameCorrection) {
  const CalibrationProfile p = Sample();
  const auto read = ParseProfile(ProfileToJson(p), 48000);
  // Stops the test here on failure, as the lines below dereference the profile.
  ASSERT_TRUE(read.profile) << read.error;
  EXPECT_EQ(read.profile->input, "iqtest2.monitor");
  ASSERT_EQ(read.profile->points.size(), p.points.size());
  const auto a = CorrectionFrom(p);
  const auto b = CorrectionFrom(*read.profile);
  // At the points the table is met exactly; between them the spline follows the smooth function.
  for (const LoopPoint& q : p.points) EXPECT_LT(std::abs(b->At(q.freqHz) - q.correction), 1e-12);
  // The odd step lands between the points, and the range runs a little past the outermost ones at
  // about 20254 Hz.
  for (double f = -21000; f <= 21000; f += 37.3) {
    // No point lies between -100 and 100 Hz, so the gap around zero is left out of the comparison
    // with the known function.
    if (std::fabs(f) < 120) continue;
    SCOPED_TRACE(f);
    EXPECT_LT(std::abs(a->At(f) - b->At(f)), 1e-12);
    // Looser than the line above: this bound takes in the spline's own error, while the other
    // compares two splines over the same table.
    EXPECT_LT(std::abs(b->At(f) - Known(f)), 2e-4);
  }
}

TEST(LoopProfile, BrokenFilesAreRefusedWithOneLine) {
  const std::string good = ProfileToJson(Sample());
  // Parses the good text afresh on each call, so one case's change never reaches the next.
  auto edited = [&](auto change) {
    nlohmann::json j = nlohmann::json::parse(good);
    change(j);
    return j.dump();
  };
  struct Case {
    const char* what;
    std::string text;
    std::int32_t rate;
    // A part of the expected error, not the whole line; an empty one accepts whichever message
    // comes.
    const char* says;
  };
  const Case cases[] = {
      {"empty", "", 0, "not a JSON object"},
      {"truncated", good.substr(0, good.size() / 2), 0, "not a JSON object"},
      {"an array", "[1,2,3]", 0, "not a JSON object"},
      {"another file", R"({"format":"something else"})", 0, "not an iqtone calibration profile"},
      {"a newer version", edited([](auto& j) { j["version"] = 3; }), 0, "version 3"},
      {"a version between", edited([](auto& j) { j["version"] = 1.5; }), 0, "version 1.5 is not"},
      {"another rate", good, 96000, "is for 48000 Hz"},
      {"an odd rate", edited([](auto& j) { j["rate"] = 12345; }), 0, "rate"},
      {"a rate no integer holds", edited([](auto& j) { j["rate"] = 1e300; }), 0, "rate"},
      {"too many points", edited([](auto& j) {
         // 78 points and 1100 copies make 1178. The copies do not rise either, so the expected
         // message also holds the count to be checked before the order.
         for (int i = 0; i < 1100; ++i) j["points"].push_back(j["points"].back());
       }),
       0, "points (at most 1024)"},
      {"a negative uncertainty", edited([](auto& j) { j["points"][3]["uncertainty"] = -1; }), 0,
       "uncertainty"},
      {"a lag of a fraction", edited([](auto& j) { j["measurement"]["right_lag_frames"] = 0.5; }),
       0, "right_lag_frames"},
      {"no fit", edited([](auto& j) { j.erase("fit"); }), 0, "\"fit\""},
      {"a gain as text", edited([](auto& j) { j["fit"]["gain_db"] = "1"; }), 0, "gain_db"},
      {"an absurd skew", edited([](auto& j) { j["fit"]["skew_us"] = 1e9; }), 0, "skew_us"},
      {"no points", edited([](auto& j) { j["points"] = nlohmann::json::array(); }), 0, "too few"},
      {"one side only", edited([](auto& j) {
         // Keeps the 39 positive points: plenty in number, yet refused because the negative side
         // is gone.
         nlohmann::json keep = nlohmann::json::array();
         for (auto& q : j["points"])
           if (q["freq_hz"].template get<double>() > 0) keep.push_back(q);
         j["points"] = keep;
       }),
       0, "too few"},
      {"out of order", edited([](auto& j) { std::swap(j["points"][3], j["points"][4]); }), 0,
       "rising"},
      {"beyond the band", edited([](auto& j) { j["points"].back()["freq_hz"] = 30000; }), 0,
       "freq_hz"},
      {"a null correction", edited([](auto& j) { j["points"][2]["correction_re"] = nullptr; }), 0,
       "correction_re"},
      {"an absurd correction", edited([](auto& j) {
         // The magnitude is sqrt(3.9^2 + 3.0^2), about 4.92. A real 3.9 alone counts as in range
         // in the jump case below.
         j["points"][2]["correction_re"] = 3.9;
         j["points"][2]["correction_im"] = 3.0;
       }),
       0, "out of range"},
      // Each point in range, but interpolated between them the correction swings out to
      // infinity: two values at points that log frequency cannot tell apart, and a jump over 1 Hz.
      {"points too close to tell apart", edited([](auto& j) {
         // A copy of the point near -306 Hz; the next one up lies near -266 Hz.
         auto q = j["points"][30];
         // The next double upward, so the frequencies still rise strictly and the order check
         // cannot be what refuses the file.
         q["freq_hz"] = std::nextafter(q["freq_hz"].template get<double>(), 1e9);
         q["correction_re"] = q["correction_re"].template get<double>() * 1.01;
         // Right after the point it was copied from, which keeps the list rising.
         j["points"].insert(j["points"].begin() + 31, q);
       }),
       0, "between"},
      {"a jump between close points", edited([](auto& j) {
         auto q = j["points"][30];
         q["freq_hz"] = q["freq_hz"].template get<double>() + 1;
         // Its neighbour 1 Hz below has a magnitude near 1, so the correction nearly quadruples
         // within that step.
         q["correction_re"] = 3.9;
         q["correction_im"] = 0;
         j["points"].insert(j["points"].begin() + 31, q);
       }),
       0, "between"},
      {"zero frequency", edited([](auto& j) { j["points"][0]["freq_hz"] = 0; }), 0, ""},
      {"a point not an object", edited([](auto& j) { j["points"][1] = 5; }), 0, "objects"},
      {"a huge name", edited([](auto& j) { j["output"] = std::string(5000, 'x'); }), 0, "output"},
      // A text that would cost the reader more than any profile does.
      {"brackets nested deep", std::string(100000, '['), 0, "nests deeper than any profile"},
      {"larger than any profile", good + std::string(2 << 20, ' '), 0, "larger than any profile"},
      {"NaN written as a word",
       [&] {
         std::string t = good;
         // Edited as text because JSON has no NaN and the library would dump one as null. The 14
         // characters replaced depend on the writer's spacing and on the 0.4 set in Sample.
         t.replace(t.find("\"gain_db\": 0.4"), 14, "\"gain_db\": NaN");
         return t;
       }(),
       0, "not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = ParseProfile(c.text, c.rate);
    EXPECT_FALSE(r.profile);
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    // Needed for the case with an empty expected text, which the search above passes even when
    // there is no message.
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
  }
}

// A version 1 file (none of the uncertainties) still reads, to the same correction; every
// profile the writer would write is checked by the reader's own rules first (CheckProfile), so a
// measurement that went wrong is refused before it becomes a file nothing reads.
TEST(LoopProfile, Version1ReadsAndTheWriterChecksWhatTheReaderChecks) {
  nlohmann::json j = nlohmann::json::parse(ProfileToJson(Sample()));
  EXPECT_EQ(j["version"], 2);
  j["version"] = 1;
  j["measurement"].erase("right_lag_frames");
  for (auto& q : j["points"])
    for (const char* key : {"uncertainty", "applied_uncertainty", "used", "fixed_re", "fixed_im"})
      q.erase(key);
  const auto old = ParseProfile(j.dump(), 48000);
  ASSERT_TRUE(old.profile) << old.error;
  const auto a = CorrectionFrom(Sample()), b = CorrectionFrom(*old.profile);
  // No gap around zero is needed here: both corrections come from the same points, so they must
  // agree there too.
  for (double f = -21000; f <= 21000; f += 997.0) EXPECT_LT(std::abs(a->At(f) - b->At(f)), 1e-12);

  // An empty string means the profile passes, which shows that the refusals below come from the
  // spoiled field.
  EXPECT_EQ(iqtone::measure::CheckProfile(Sample()), "");
  struct Case {
    const char* what;
    // Changes the profile in memory, so values such as NaN reach the check without passing through
    // JSON first.
    std::function<void(CalibrationProfile&)> spoil;
    const char* says;
  };
  const Case cases[] = {
      {"a gain that is not a number", [](auto& p) { p.points[4].gainDb = NAN; }, "gain_db"},
      {"a noise far below any floor", [](auto& p) { p.noiseDbfsHz = -948; }, "noise_dbfs_hz"},
      {"an infinite uncertainty", [](auto& p) { p.points[1].uncertainty = INFINITY; },
       "uncertainty"},
      {"a name too long", [](auto& p) { p.input = std::string(2000, 'x'); }, "input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CalibrationProfile p = Sample();
    c.spoil(p);
    const std::string e = iqtone::measure::CheckProfile(p);
    EXPECT_NE(e.find(c.says), std::string::npos) << e;
    // The spoiled profile is still turned into text, and the reader must refuse that too; which
    // message it gives is left open.
    EXPECT_FALSE(ParseProfile(ProfileToJson(p), 48000).profile);
  }
}

}  // namespace

// Only a regular file is read: a FIFO without a writer, a folder or a device is refused at
// once, not waited on or read forever.
TEST(LoopProfile, OnlyARegularFileIsRead) {
  // A writable array, because mkdtemp replaces the X's in place with the name it made.
  char folder[] = "/tmp/iqtone-profile-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string dir = folder;
  const std::string file = dir + "/good.json", fifo = dir + "/fifo.json";
  { std::ofstream(file) << ProfileToJson(Sample()); }
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The control case: the same folder yields a profile from a regular file, so the refusals below
  // are about the kind of path.
  EXPECT_TRUE(ReadProfile(file, 48000).profile) << ReadProfile(file, 48000).error;
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "it is not a regular file"},
      {dir, "it is a folder"},
      {"/dev/zero", "it is not a regular file"},
      {dir + "/missing.json", "no such file or directory"}};
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    const auto r = ReadProfile(path);
    EXPECT_FALSE(r.profile);
    // Compared whole, unlike the parser's messages, so the path and the reason are both held to
    // the exact wording.
    EXPECT_EQ(r.error, "Cannot read the profile " + path + ": " + why);
  }
  std::filesystem::remove_all(dir);
}
