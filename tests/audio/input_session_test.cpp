// The life of a chosen input against the private test server: what it records from the test
// sink's monitor, a source that is not there yet or goes away, the server going away and coming
// back, and a rate the server has to resample to.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "audio/inputsession.h"
#include "audio/soundsystem.h"
#include "measure/analyzer.h"
#include "sound_test_support.h"

namespace {

constexpr int kRate = 48000;
constexpr double kToneHz = -1500.0;  // below the carrier: the right channel leads
constexpr double kAmplitude = 0.25;  // -12.04 dBFS

// The newest frames of the session's ring, measured.
std::optional<iqtone::measure::Report> Measure(const InputSession& input, std::size_t frames) {
  std::vector<std::uint8_t> bytes(frames * 8);
  if (!input.Frames().Latest(frames, bytes.data())) return std::nullopt;
  iqtone::measure::Analyzer analyzer(iqtone::measure::AnalyzerConfig{.rate = input.Rate()});
  return analyzer.Analyze(bytes.data(), frames, InputSession::kFormat, false);
}

bool Recorded(const InputSession& input, std::uint64_t frames) {
  return input.Recording() && input.Frames().Written() >= frames;
}

const QString kGone = QStringLiteral("Input '%1' is gone \u2014 retrying");

TEST(InputSession, RecordsTheToneTheSinkPlays) {
  QTemporaryDir dir;
  auto player = PlayTone(dir, kToneHz, kAmplitude, 20);
  ASSERT_TRUE(player && player->Started());
  InputSession input;
  input.SetDevice(QStringLiteral("iqtest.monitor"));
  input.SetEnabled(true);
  // A second of the tone, well after it began.
  ASSERT_TRUE(RunUntil([&] {
    const auto r = Measure(input, 16384);
    return Recorded(input, kRate) && r && !r->tones.empty() && r->tones[0].levelDbfs > -20;
  }));
  RunFor(500);
  const auto report = Measure(input, 16384);
  ASSERT_TRUE(report && !report->tones.empty());
  EXPECT_NEAR(report->tones[0].freqHz, kToneHz, 0.05);
  EXPECT_NEAR(report->tones[0].levelDbfs, 20 * std::log10(kAmplitude), 0.1);
  EXPECT_TRUE(input.Status().isEmpty()) << input.Status().toStdString();
  EXPECT_EQ(input.FramesLost(), 0u);
  EXPECT_EQ(input.ServerRate(), kRate);
  input.SetEnabled(false);
  EXPECT_FALSE(input.Recording());
}

// A source that is not there is said to be gone and tried again; once it appears the recording
// begins by itself, and when it goes again it is said again.
TEST(InputSession, WaitsForASourceAndFollowsItComingAndGoing) {
  const QString name = QStringLiteral("iqtone_input_later.monitor");
  InputSession input;
  ASSERT_TRUE(input.System().waitSettled(5000));
  input.SetDevice(name);
  input.SetEnabled(true);
  EXPECT_EQ(input.Status(), kGone.arg(name));
  EXPECT_FALSE(input.Recording());
  RunFor(2500);  // two retries
  EXPECT_FALSE(input.Recording());
  EXPECT_EQ(input.Status(), kGone.arg(name));

  ChildProcess load({"pactl", "load-module", "module-null-sink", "sink_name=iqtone_input_later",
                     "rate=48000", "channels=2"});
  const std::string module = load.Output();
  ASSERT_FALSE(module.empty()) << "no sink could be made";
  ASSERT_TRUE(RunUntil([&] { return Recorded(input, kRate / 2); }, 8000))
      << input.Status().toStdString();
  EXPECT_TRUE(input.Status().isEmpty()) << input.Status().toStdString();
  const std::uint64_t restarts = input.Restarts();

  ChildProcess unload({"pactl", "unload-module", module.substr(0, module.find('\n'))});
  unload.Output();
  EXPECT_TRUE(RunUntil([&] { return !input.Recording(); }, 5000));
  EXPECT_TRUE(input.Status().startsWith(QStringLiteral("Input '"))) << input.Status().toStdString();
  EXPECT_TRUE(input.Status().endsWith(QStringLiteral(" is gone \u2014 retrying")));
  EXPECT_EQ(input.Restarts(), restarts);
}

TEST(InputSession, ResumesWhenTheServerComesBack) {
  ASSERT_NE(std::getenv("IQTONE_TEST_SERVER_CTL"), nullptr);
  InputSession input;
  int restarted = 0;
  QObject::connect(&input, &InputSession::restarted, [&] { ++restarted; });
  input.SetDevice(QStringLiteral("iqtest.monitor"));
  input.SetEnabled(true);
  ASSERT_TRUE(RunUntil([&] { return Recorded(input, kRate / 4); }));
  ASSERT_TRUE(ServerCtl("stop"));
  ASSERT_TRUE(RunUntil([&] { return !input.Recording(); }, 5000));
  EXPECT_TRUE(input.Status().endsWith(QStringLiteral(" is gone \u2014 retrying")))
      << input.Status().toStdString();
  const int before = restarted;
  RunFor(1500);
  EXPECT_FALSE(input.Recording());
  ASSERT_TRUE(ServerCtl("start"));
  ASSERT_TRUE(RunUntil([&] { return Recorded(input, kRate / 4); }, 10000))
      << input.Status().toStdString();
  EXPECT_GT(restarted, before);
  EXPECT_TRUE(RunUntil([&] { return input.Status().isEmpty(); }, 3000))
      << input.Status().toStdString();
}

// Frames that come while the GUI thread is held longer than the queue lasts are lost, and
// counted as lost; recording goes on afterwards.
TEST(InputSession, CountsWhatTheHeldGuiThreadCouldNotTake) {
  InputSession input;
  std::uint64_t reported = 0;
  QObject::connect(&input, &InputSession::framesLostChanged,
                   [&](std::uint64_t frames) { reported = frames; });
  input.SetDevice(QStringLiteral("iqtest.monitor"));
  input.SetEnabled(true);
  ASSERT_TRUE(RunUntil([&] { return Recorded(input, kRate / 2); }));
  EXPECT_EQ(input.FramesLost(), 0u);
  // The queue holds two seconds at this rate.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  RunFor(300);
  EXPECT_GE(input.FramesLost(), static_cast<std::uint64_t>(kRate) / 2);
  EXPECT_LE(input.FramesLost(), static_cast<std::uint64_t>(kRate) * 2);
  EXPECT_EQ(reported, input.FramesLost());
  const std::uint64_t written = input.Frames().Written();
  RunFor(500);
  EXPECT_GT(input.Frames().Written(), written + kRate / 4) << "recording stopped";
  // A new choice counts afresh.
  input.SetDevice(QStringLiteral("iqtest2.monitor"));
  EXPECT_EQ(input.FramesLost(), 0u);
  EXPECT_EQ(reported, 0u);
}

TEST(InputSession, SaysWhenTheServerResamples) {
  struct Case {
    std::int32_t rate;
    QString status;
  };
  const std::vector<Case> cases = {
      {96000, QStringLiteral("The server resamples 96000 to 48000 Hz")},
      {192000, QStringLiteral("The server resamples 192000 to 48000 Hz")},
      {kRate, QString()}};
  InputSession input;
  input.SetDevice(QStringLiteral("iqtest.monitor"));
  input.SetEnabled(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    input.SetRate(c.rate);
    EXPECT_TRUE(RunUntil([&] { return input.ServerRate() == kRate && input.Status() == c.status; }))
        << input.Status().toStdString();
    EXPECT_TRUE(RunUntil([&] { return Recorded(input, static_cast<std::uint64_t>(c.rate) / 4); }));
  }
}

}  // namespace
