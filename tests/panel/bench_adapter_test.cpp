// The window and the bench on the production device: the wave-out adapter the supervisor makes,
// over the scripted backend, with the bench's stream played by the adapter's direct source on
// the stream's side. What the tests read is what the stream was given, frame by frame.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "audio/scripted/scriptedsoundsystem.h"
#include "continuity.h"
#include "dsp/synth.h"
#include "engine/generatorcontrol.h"
#include "panel/Form1.h"
#include "panel/benchwindow.h"

namespace {

constexpr std::size_t kBufferFrames = 5500;

class BenchOnTheAdapterTest : public testing::Test {
 protected:
  void SetUp() override {
    toneState = ToneState{};
    for (double* a : {coef1, coef2, dline1, dline2}) std::fill(a, a + kFilterCapacity, 0.0);
    form_ = std::make_unique<TForm1>(nullptr, 1.0);
  }
  void TearDown() override { form_.reset(); }
  // Lets the card take n buffers' worth of frames, each handed back and refilled.
  void Play(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(sound_.play(kBufferFrames), kBufferFrames);
  }
  QByteArray PlayedFrom(std::size_t byte) const {
    const auto& played = sound_.outputState()->played;
    return QByteArray(reinterpret_cast<const char*>(played.data()) + byte,
                      static_cast<qsizetype>(played.size() - byte));
  }
  long Opens() const {
    const auto& log = sound_.outputState()->log;
    return std::count(log.begin(), log.end(), std::string("open"));
  }

  iqtone::audio::ScriptedSoundSystem sound_;  // before the window, which plays into it
  std::unique_ptr<TForm1> form_;
};

TEST_F(BenchOnTheAdapterTest, TheBenchPlaysOnTheStreamsSideAndHandsBackContinuously) {
  TForm1& f = *form_;
  ASSERT_NE(sound_.output(), nullptr) << "the window did not open its stream";
  EXPECT_EQ(sound_.outputState()->config.format,
            (iqtone::audio::StreamFormat{48000, 2, iqtone::audio::Encoding::kS16}));
  Play(4);  // the silent start-up buffers
  const QByteArray startUp = PlayedFrom(0);
  EXPECT_EQ(startUp.size(), static_cast<qsizetype>(4 * kBufferFrames * 4));
  EXPECT_TRUE(std::all_of(startUp.begin(), startUp.end(), [](char c) { return c == 0; }));
  Play(3);  // the classic 1 kHz tone, its onset behind
  const std::size_t from = 6 * kBufferFrames * 4;

  f.OpenBench();
  ASSERT_TRUE(f.Bench);
  EXPECT_TRUE(f.Generator->PlaysOnAudioSide()) << "the bench's stream is not on the adapter";
  Play(2);
  f.Bench->ApplyPreset(TBenchWindow::Preset::kTwoTone);
  Play(2);
  f.Bench->gain->setValue(0.5);
  f.Bench->phase->setValue(2.0);
  f.Bench->delay->setValue(-3.25);
  Play(2);
  f.Bench->close();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(f.Generator->PlaysOnAudioSide());
  Play(3);
  EXPECT_EQ(sound_.outputState()->underruns, 0u);

  // One open for it all, and no step larger than the tones' own slope and the fades allow,
  // no silence: the hand-over each way is seamless.
  EXPECT_EQ(Opens(), 1);
  const auto s = continuity::Decode(PlayedFrom(from));
  const double classicPeak = 16000;
  const double twoTone = 2 * continuity::DbfsPeak(-7) * std::pow(10.0, 0.5 / 20);
  const double bound =
      std::max({continuity::Slope({{classicPeak, 1000}}, 48000),
                continuity::Slope({{continuity::DbfsPeak(-6), 1000}}, 48000),
                continuity::Slope({{twoTone / 2, 700}, {twoTone / 2, 1900}}, 48000)}) +
      continuity::FadeStep(classicPeak, twoTone, 0.002, 48000) + 2;
  const auto [step, at] = continuity::LargestStep(s);
  EXPECT_LE(step, bound) << "at frame " << at;
  EXPECT_LE(continuity::LongestSilence(s), 1u);
}

}  // namespace
