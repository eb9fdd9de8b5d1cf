// iqtone-render --profile on a loop built from filter formulas: a profile fitted by
// iqtone-calibrate from that loop, applied by the renderer to a multitone, takes the images the
// loop makes down to the floor of the measurement; and a profile that cannot be used stops the
// render before anything is written.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "../render/support.h"

namespace {

using rendertest::Invocation;
using rendertest::ReadFile;
using rendertest::Result;
using rendertest::RunProgram;
using rendertest::ScratchDir;
using rendertest::WriteFile;

constexpr int kRate = 48000;

Result RunTool(const char* program, std::vector<std::string> args) {
  return RunProgram(Invocation(std::move(args)).Program(program));
}

std::vector<double> ReadStereo(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr || info.channels != 2 || info.samplerate != kRate) {
    if (f != nullptr) sf_close(f);
    ADD_FAILURE() << "cannot read " << path << " as stereo at " << kRate;
    return {};
  }
  std::vector<double> x(2 * static_cast<std::size_t>(info.frames));
  sf_readf_double(f, x.data(), info.frames);
  sf_close(f);
  return x;
}

// One calibration of the card-like loop, shared by the tests of this file.
class RenderProfile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    const Result w = RunTool(IQTONE_CALIBRATE_EXE, {"--write-stimulus", *dir_ / "stim.wav"});
    ASSERT_TRUE(w.Exited(0)) << w.Describe();
    const Result loop =
        RunTool(IQTONE_LOOP_TOOL, {*dir_ / "stim.wav", *dir_ / "rec.wav", "0", "0.4"});
    ASSERT_TRUE(loop.Exited(0)) << loop.Describe();
    const Result fit = RunTool(IQTONE_CALIBRATE_EXE,
                               {"--recording", *dir_ / "rec.wav", "-o", *dir_ / "card.json"});
    ASSERT_TRUE(fit.Exited(0)) << fit.Describe();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Profile() { return *dir_ / "card.json"; }
  static ScratchDir* dir_;
};

ScratchDir* RenderProfile::dir_ = nullptr;

// Tones of both signs across the band, off the calibration's own grid and no two at the same
// |f|, so that no tone's image falls on another tone.
const double kTones[] = {250.0, -1234.5, 3000.5, -7777.0, 12345.5, -17500.0, 21000.0, -21500.5};

// The image of every tone against the tone, in dBc, once the render has passed the loop.
std::vector<double> ImagesThroughTheLoop(const ScratchDir& dir, const std::string& name,
                                         const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--precise", "--format",           "f32", "--seconds", "3",
                                   "-o",        dir / (name + ".wav")};
  for (const double f : kTones) args.insert(args.end(), {"--tone", std::to_string(f) + ":-24"});
  args.insert(args.end(), extra.begin(), extra.end());
  const Result r = RunProgram(Invocation(args));
  EXPECT_TRUE(r.Exited(0)) << r.Describe();
  const Result loop =
      RunTool(IQTONE_LOOP_TOOL, {dir / (name + ".wav"), dir / (name + "-back.wav"), "0", "0"});
  EXPECT_TRUE(loop.Exited(0)) << loop.Describe();
  const std::vector<double> y = ReadStereo(dir / (name + "-back.wav"));
  std::vector<double> images;
  if (y.size() < 2u * 3 * kRate) return images;
  // The last two seconds: the AC coupling's start has died away, and every tone makes a whole
  // number of periods.
  for (const double f : kTones) {
    const std::complex<double> tone = rendertest::ToneAt(y, kRate, f, kRate, 2 * kRate);
    const std::complex<double> image = rendertest::ToneAt(y, kRate, -f, kRate, 2 * kRate);
    images.push_back(20 * std::log10(std::abs(image) / std::abs(tone)));
  }
  return images;
}

TEST_F(RenderProfile, ProfileNullsTheLoopsImagesAcrossTheBand) {
  const std::vector<double> before = ImagesThroughTheLoop(*dir_, "plain", {});
  const std::vector<double> after =
      ImagesThroughTheLoop(*dir_, "corrected", {"--profile", Profile()});
  ASSERT_EQ(before.size(), std::size(kTones));
  ASSERT_EQ(after.size(), std::size(kTones));
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(kTones[i]);
    std::printf("tone %10.1f Hz: image %7.1f dBc without the profile, %7.1f dBc with it\n",
                kTones[i], before[i], after[i]);
    EXPECT_GT(before[i], -40.0);
    EXPECT_LE(after[i], -90.0);
  }
}

TEST_F(RenderProfile, UnusableProfileStopsTheRenderBeforeAnythingIsWritten) {
  ScratchDir dir;
  const std::string good = ReadFile(Profile());
  WriteFile(dir / "truncated.json", good.substr(0, good.size() / 2));
  WriteFile(dir / "not-a-profile.json", "{\"format\": \"something else\"}");
  WriteFile(dir / "out.wav", "kept");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--profile", Profile(), "--rate", "96000"}, "96000"},
      {{"--profile", dir / "truncated.json"}, "malformed or truncated"},
      {{"--profile", dir / "not-a-profile.json"}, "not an iqtone calibration profile"},
      {{"--profile", dir / "missing.json"}, "cannot read the profile"},
      {{"--profile", dir.path()}, dir.path()},
  };
  for (const Case& c : cases) {
    for (const std::string& output : {dir / "out.wav", std::string("-")}) {
      std::vector<std::string> args = {"--precise", "--tone", "1000", "--seconds", "1"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), {"-o", output});
      SCOPED_TRACE(::testing::PrintToString(args));
      const Result r = RunProgram(Invocation(args));
      EXPECT_TRUE(r.Exited(1)) << r.Describe();
      EXPECT_EQ(r.err.rfind("iqtone-render: ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(ReadFile(dir / "out.wav"), "kept");
  EXPECT_EQ(dir.List().size(), 3u);  // the two broken profiles and the kept file
}

}  // namespace
