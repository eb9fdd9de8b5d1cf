// The generator window on the scripted wave-out device, for the bench's tests: nothing plays
// until a test finishes buffers, so each test decides when the fill handler runs.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <algorithm>
#include <memory>

#include "audio/AudioIO.h"
#include "dsp/synth.h"
#include "panel/Form1.h"
#include "scriptedwaveout.h"

class BenchWithWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    toneState = ToneState{};
    for (double* a : {coef1, coef2, dline1, dline2}) std::fill(a, a + kFilterCapacity, 0.0);
    SetWaveOutFactory([this] {
      auto d = std::make_unique<ScriptedWaveOut>();
      state_ = d->state();
      return d;
    });
    form_ = std::make_unique<TForm1>(nullptr, 1.0);
  }
  void TearDown() override {
    form_.reset();
    SetWaveOutFactory({});
  }
  ScriptedWaveOut* Device() const {
    return dynamic_cast<ScriptedWaveOut*>(form_->AudioOut1->device());
  }
  void Play(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(Device()->completeNext());
      QCoreApplication::sendPostedEvents();
    }
  }
  QByteArray WrittenFrom(std::size_t first) const {
    QByteArray all;
    for (std::size_t i = first; i < state_->written.size(); ++i) all += state_->written[i];
    return all;
  }
  std::shared_ptr<ScriptedWaveOut::State> state_;
  std::unique_ptr<TForm1> form_;
};
