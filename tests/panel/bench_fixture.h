// The generator window on the production device, for the bench's tests: the wave-out adapter the
// supervisor makes, over the scripted backend, with the bench's stream played by the adapter's
// direct source. Nothing plays until a test lets the card take frames, so each test decides when
// the fill handler (and the bench's stream) runs; what it reads is what the card was given.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "audio/AudioIO.h"
#include "audio/scripted/scriptedsoundsystem.h"
#include "dsp/synth.h"
#include "panel/Form1.h"
#include "panel/benchmonitor.h"

class BenchWithWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    toneState = ToneState{};
    for (double* a : {coef1, coef2, dline1, dline2}) std::fill(a, a + kFilterCapacity, 0.0);
    form_ = std::make_unique<TForm1>(nullptr, 1.0);
    ASSERT_NE(sound_.output(), nullptr) << "the window did not open its stream";
  }
  void TearDown() override { form_.reset(); }
  // Opens the bench with its monitor's own updates off: the card's frames are handed back
  // through the event loop, where the monitor's timer would also look at the frames, between the
  // updates a test makes and compares.
  void OpenBench() {
    form_->OpenBench();
    ASSERT_TRUE(form_->Bench);
    ASSERT_TRUE(form_->BenchMonitor);
    form_->BenchMonitor->Stop();
  }
  // Lets the card take n buffers' worth of frames of the layout playing, each buffer handed
  // back and refilled.
  void Play(int n) {
    const TAudioOut& out = *form_->AudioOut1;
    const auto frames = static_cast<std::size_t>(out.BufferSize() / out.Format().nBlockAlign);
    for (int i = 0; i < n; ++i) ASSERT_EQ(sound_.play(frames), frames) << "buffer " << i;
  }
  // The bytes the card has taken so far.
  std::size_t Played() const { return sound_.outputState()->played.size(); }
  // What the card took from byte `first` on.
  QByteArray PlayedFrom(std::size_t first) const {
    const auto& played = sound_.outputState()->played;
    return QByteArray(reinterpret_cast<const char*>(played.data()) + first,
                      static_cast<qsizetype>(played.size() - first));
  }
  // The opens of the playback's stream.
  long Opens() const {
    const auto& log = sound_.outputState()->log;
    return std::count(log.begin(), log.end(), std::string("open"));
  }

  iqtone::audio::ScriptedSoundSystem sound_;  // before the window, which plays into it
  std::unique_ptr<TForm1> form_;
};
