// The real iqtone-calibrate live through the private sound servers: its stimulus played into one
// null sink, carried to a second by loop_relay (the loop of a real card, from filter formulas),
// recorded from that sink's monitor; the check tones' images before and after; and the devices
// and loops it must refuse with one line and nothing written.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../audio/sound_test_support.h"
#include "../render/support.h"
#include "loop_sinks.h"
#include "loopcal/liveloop.h"
#include "measure/loopprofile.h"

namespace {

using looptest::LoopSinks;
using looptest::Relay;
using rendertest::Invocation;
using rendertest::ReadFile;
using rendertest::Result;
using rendertest::ScratchDir;

Result Calibrate(std::vector<std::string> args) {
  return rendertest::RunProgram(Invocation(std::move(args)).Program(IQTONE_CALIBRATE_EXE));
}

bool OneErrorLine(const std::string& err) {
  return err.rfind("iqtone-calibrate: ", 0) == 0 && err.back() == '\n' &&
         err.find('\n') == err.size() - 1;
}

// The figures asked of a live calibration, at each rate the server runs its sinks at, and with
// the recording's clock 100 ppm fast (the relay resamples; the sinks share the server's clock).
TEST(CalibrateLive, NullsTheImageOfACardLikeLoopAtEveryCheckFrequency) {
  struct Case {
    int rate;
    double clockPpm;
    double worstAfterDbc;  // the worst check tone's image after, at most
  };
  for (const Case c :
       {Case{48000, 0, -97}, Case{96000, 0, -97}, Case{192000, 0, -92}, Case{48000, 100, -97}}) {
    const int rate = c.rate;
    SCOPED_TRACE("rate " + std::to_string(rate) + ", clock " + std::to_string(c.clockPpm));
    ScratchDir dir;
    LoopSinks sinks(rate);
    ASSERT_TRUE(sinks.Made());
    Relay relay(dir, sinks, rate, c.clockPpm);
    ASSERT_TRUE(relay.Ready());
    const Result r = Calibrate({"--output", sinks.out, "--input", sinks.in + ".monitor", "--rate",
                                std::to_string(rate), "-o", dir / "card.json", "--curve",
                                dir / "card.csv", "--plot", dir / "card.png", "--json"});
    ASSERT_TRUE(r.Exited(0)) << r.Describe();
    EXPECT_EQ(r.err, "");  // no progress line off a terminal, and no resampler
    const nlohmann::json j = nlohmann::json::parse(r.out);
    std::printf(
        "rate %d, clock %+.0f ppm: check images before up to %.1f dBc, after up to %.1f dBc; "
        "clock found %+.2f ppm; profile after %.1f s\n",
        rate, c.clockPpm, j["check_worst_before_dbc"].get<double>(),
        j["check_worst_after_dbc"].get<double>(), j["clock_ppm"].get<double>(),
        j["seconds_to_profile"].get<double>());
    EXPECT_NEAR(j["clock_ppm"].get<double>(), c.clockPpm, 2.0);
    ASSERT_GE(j["check"].size(), 40u);
    double worstBefore = -400;
    for (const auto& tone : j["check"]) {
      SCOPED_TRACE(tone["freq_hz"].get<double>());
      EXPECT_LE(tone["after_dbc"].get<double>(), -80.0);
      worstBefore = std::max(worstBefore, tone["before_dbc"].get<double>());
    }
    EXPECT_GT(worstBefore, -35.0);
    EXPECT_LE(j["check_worst_after_dbc"].get<double>(), c.worstAfterDbc);
    const auto profile = iqtone::measure::ParseProfile(ReadFile(dir / "card.json"), rate);
    ASSERT_TRUE(profile.profile) << profile.error;
    EXPECT_EQ(profile.profile->output, sinks.out);
    EXPECT_EQ(profile.profile->input, sinks.in + ".monitor");
    const std::string csv = ReadFile(dir / "card.csv");
    EXPECT_EQ(static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')),
              j["check"].size() + 1);
    EXPECT_EQ(ReadFile(dir / "card.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
}

// The fit and the check clip are worked out beside the loop, and take seconds at the highest
// rates on a slow machine: the recording goes on meanwhile, every frame of that time taken in and
// none lost (the check finds its tones by counting frames). A cancel meanwhile ends the wait
// once the work has ended, and what the work throws reaches the caller.
TEST(CalibrateLive, RecordsEveryFrameWhileWorkRunsBeside) {
  struct Observer final : iqtone::calibrate::LiveObserver {
    bool Cancelled() override { return cancel.load(); }
    std::atomic<bool> cancel{false};
  } observer;
  constexpr int kRate = 48000;
  const std::string sink = std::getenv("IQTONE_TEST_SINK");
  iqtone::calibrate::LiveLoop loop(observer);
  std::string error;
  ASSERT_TRUE(loop.Connect(sink, sink + ".monitor", kRate, error)) << error;
  ASSERT_TRUE(loop.Start(iqtone::dsp::SampleFormat::kF32, error)) << error;
  // Timed once the frames flow, not from the record stream's start.
  ASSERT_TRUE(loop.RunUntil([&] { return loop.Recorded().iq.size() >= kRate / 5; }, 5000, error))
      << error;
  const std::size_t before = loop.Recorded().iq.size();
  const auto started = std::chrono::steady_clock::now();
  // Longer than the recording's way in holds (4 s), as a fit at 192000 Hz in the sanitizer
  // build takes here (about 5.4 s).
  ASSERT_TRUE(
      loop.RunBeside([] { std::this_thread::sleep_for(std::chrono::milliseconds(4500)); }, error))
      << error;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(loop.FramesLost(), 0u);
  EXPECT_GT(static_cast<double>(loop.Recorded().iq.size() - before), 0.95 * seconds * kRate);

  EXPECT_THROW(loop.RunBeside([] { throw std::runtime_error("the fit"); }, error),
               std::runtime_error);

  observer.cancel = true;
  std::atomic<bool> ended{false};
  EXPECT_FALSE(loop.RunBeside(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ended = true;
      },
      error));
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(error, "the calibration was cancelled");
}

// A cheap 16-bit USB card live (loop_model.h's CheapCard: two whole frames and a fraction between
// the channels, elliptic anti-alias filters with ripple at different corners, AC coupling at 3
// and 30 Hz, 2.5 dB and 3 degrees, noise at -100 dBFS, the clock 200 ppm off). Every check tone
// comes back with less image; up to 0.42 of the rate the image is near the check's own floor
// (its tones stand about 95 dB above this card's noise, so single readings scatter to -86 dBc).
// Above it the elliptic filters' last ripples, finer than the grid, are not followed yet.
TEST(CalibrateLive, ACheapCardIsCorrectedAtEveryCheckTone) {
  ScratchDir dir;
  LoopSinks sinks(48000);
  ASSERT_TRUE(sinks.Made());
  Relay relay(dir, sinks, 48000, 200.0, "cheap");
  ASSERT_TRUE(relay.Ready());
  const Result r = Calibrate({"--output", sinks.out, "--input", sinks.in + ".monitor", "--rate",
                              "48000", "-o", dir / "card.json", "--json"});
  ASSERT_TRUE(r.Exited(0)) << r.Describe();
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_NEAR(j["clock_ppm"].get<double>(), 200.0, 2.0);
  // 2.3 frames late: the whole frames found are 2 or 3, the rest is skew.
  EXPECT_LE(std::abs(j["right_lag_frames"].get<int>() - 2), 1);
  ASSERT_GE(j["check"].size(), 40u);
  int reached = 0;
  for (const auto& tone : j["check"]) {
    const double f = tone["freq_hz"].get<double>();
    SCOPED_TRACE(f);
    const double before = tone["before_dbc"].get<double>(), after = tone["after_dbc"].get<double>();
    EXPECT_LT(after, before - 15.0);
    if (std::fabs(f) <= 0.42 * 48000) {
      EXPECT_LE(after, -84.0);
    }
    reached += after <= -90.0;
  }
  std::printf(
      "cheap card live at 48000: after up to %.1f dBc; %d of %zu check tones at or below -90 dBc\n",
      j["check_worst_after_dbc"].get<double>(), reached, j["check"].size());
}

// On a terminal a progress line says what is going on, and the report follows.
TEST(CalibrateLive, ShowsItsProgressOnATerminal) {
  ScratchDir dir;
  LoopSinks sinks(48000);
  ASSERT_TRUE(sinks.Made());
  Relay relay(dir, sinks, 48000);
  ASSERT_TRUE(relay.Ready());
  const std::string command = std::string(IQTONE_CALIBRATE_EXE) + " --output " + sinks.out +
                              " --input " + sinks.in + ".monitor -o " + dir / "card.json";
  const Result tty =
      rendertest::RunProgram(Invocation({"-qec", command, "/dev/null"}).Program(IQTONE_SCRIPT));
  ASSERT_TRUE(tty.Exited(0)) << tty.Describe();
  for (const char* says : {"Playing the stimulus", "Checking the correction", "Profile written to",
                           "Worst image of a check tone"})
    EXPECT_NE(tty.out.find(says), std::string::npos) << says << " in " << tty.out;
}

// A device that is not there and a loop that brings nothing back: one line, exit status 1, and
// the folder as it was.
TEST(CalibrateLive, RefusesMissingDevicesAndASilentLoop) {
  LoopSinks sinks(48000);
  ASSERT_TRUE(sinks.Made());
  struct Case {
    const char* what;
    std::string output, input;
    const char* says;
  };
  const Case cases[] = {
      {"no such output", "lc_nowhere", sinks.in + ".monitor", "no output device"},
      {"no such input", sinks.out, "lc_nowhere.monitor", "no input device"},
      {"nothing relays the loop", sinks.out, sinks.in + ".monitor", "silent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const Result r = Calibrate({"--output", c.output, "--input", c.input, "-o", dir / "card.json",
                                "--curve", dir / "card.csv", "--plot", dir / "card.png"});
    EXPECT_TRUE(r.Exited(1)) << r.Describe();
    EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(dir.List().empty());
  }
}

// The stimulus at 96000 Hz through sinks the server runs at 48000: it resamples to 48000 and
// back, the tones above 24 kHz are gone, and the line says so (not that the level is too low).
TEST(CalibrateLive, AResamplingServerIsNamed) {
  LoopSinks sinks(48000);
  ASSERT_TRUE(sinks.Made());
  ScratchDir dir;
  Relay relay(dir, sinks, 48000);
  ASSERT_TRUE(relay.Ready());
  ScratchDir out;
  const Result r = Calibrate({"--output", sinks.out, "--input", sinks.in + ".monitor", "--rate",
                              "96000", "-o", out / "card.json"});
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_NE(r.err.find("the sound server resamples 96000 to 48000"), std::string::npos) << r.err;
  EXPECT_TRUE(out.List().empty());
}

// The server taken away while the stimulus plays: one line, exit status 1, nothing written; the
// server is brought back for the tests that follow.
TEST(CalibrateLive, ASoundServerThatGoesAwayEndsItWithOneLine) {
  ScratchDir dir;
  ScratchDir out;
  Result r;
  {
    LoopSinks sinks(48000);
    ASSERT_TRUE(sinks.Made());
    Relay relay(dir, sinks, 48000);
    ASSERT_TRUE(relay.Ready());
    std::thread run([&] {
      r = Calibrate(
          {"--output", sinks.out, "--input", sinks.in + ".monitor", "-o", out / "card.json"});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const bool stopped = ServerCtl("stop");
    run.join();
    ASSERT_TRUE(stopped);
  }
  ASSERT_TRUE(ServerCtl("start"));
  EXPECT_TRUE(r.Exited(1)) << r.Describe();
  EXPECT_TRUE(OneErrorLine(r.err)) << r.err;
  EXPECT_NE(r.err.find("went away"), std::string::npos) << r.err;
  EXPECT_TRUE(out.List().empty());
}

// The server taken away while the correction is checked, when a profile has been fitted and is
// waiting to be written (once it was written over the user's earlier one, then removed): the
// earlier profile, curve and plot are all still there, and nothing else. The run is on a terminal
// so that its progress line says when the check begins.
TEST(CalibrateLive, ASoundServerThatGoesAwayDuringTheCheckKeepsTheEarlierFiles) {
  ScratchDir dir;
  ScratchDir out;
  ScratchDir capture;
  for (const char* name : {"card.json", "card.csv", "card.png"})
    rendertest::WriteFile(out / name, "keep\n");
  const auto before = out.List();
  int status = -1;
  std::string said;
  {
    LoopSinks sinks(48000);
    ASSERT_TRUE(sinks.Made());
    Relay relay(dir, sinks, 48000);
    ASSERT_TRUE(relay.Ready());
    const std::string command = std::string(IQTONE_CALIBRATE_EXE) + " --output " + sinks.out +
                                " --input " + sinks.in + ".monitor -o " + out / "card.json" +
                                " --curve " + out / "card.csv" + " --plot " + out / "card.png";
    const pid_t pid =
        rendertest::StartProgram({"-qec", command, "/dev/null"}, capture.path(), IQTONE_SCRIPT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool checking = false;
    while (!checking && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      checking = ReadFile(capture / "stdout").find("Checking the correction") != std::string::npos;
    }
    const bool stopped = checking && ServerCtl("stop");
    status = rendertest::WaitWithTimeout(pid, 60);
    said = ReadFile(capture / "stdout");
    ASSERT_TRUE(checking) << said;
    ASSERT_TRUE(stopped);
  }
  ASSERT_TRUE(ServerCtl("start"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << ": " << said;
  EXPECT_NE(said.find("went away"), std::string::npos) << said;
  EXPECT_EQ(said.find("Profile written to"), std::string::npos) << said;
  for (const char* name : {"card.json", "card.csv", "card.png"})
    EXPECT_EQ(ReadFile(out / name), "keep\n") << name;
  EXPECT_EQ(out.List(), before);
}

}  // namespace
