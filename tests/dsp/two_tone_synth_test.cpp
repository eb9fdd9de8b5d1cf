// Classic streams as objects: instances run side by side without touching each other, Reset
// brings one back to the start, and the process-wide names are the process stream's state.
#include <memory>
#include <vector>

#include "dsp_test_support.h"

namespace {

using iqtone::dsp::ProcessSynth;
using iqtone::dsp::TwoToneSynth;

struct Setting {
  std::int32_t f1, a1, f2, a2, delay;
};

void Apply(TwoToneSynth& s, const Setting& set) {
  s.Tones().freq1 = set.f1;
  s.Tones().ampl1 = set.a1;
  s.Tones().freq2 = set.f2;
  s.Tones().ampl2 = set.a2;
  s.Design(set.delay, 48000);
}

std::vector<std::uint8_t> FillSlots(TwoToneSynth& s, int slots, std::int32_t bytes) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> slot(static_cast<std::size_t>(bytes));
  for (int i = 0; i < slots; ++i) {
    std::int32_t size = bytes;
    EXPECT_TRUE(s.Fill(slot.data(), size));
    out.insert(out.end(), slot.begin(), slot.end());
  }
  return out;
}

class TwoToneSynthTest : public dsptest::SignalChainTest {};

TEST_F(TwoToneSynthTest, InstancesRunSideBySide) {
  const Setting settings[] = {
      {1000, 100, -3000, 50, 5}, {23999, 73, -17, 100, -200}, {0, 100, 440, 20, 0}};
  std::vector<std::vector<std::uint8_t>> alone;
  for (const Setting& set : settings) {
    auto s = std::make_unique<TwoToneSynth>();
    Apply(*s, set);
    alone.push_back(FillSlots(*s, 12, 22000));
  }
  std::unique_ptr<TwoToneSynth> synths[3];
  std::vector<std::uint8_t> together[3];
  for (int i = 0; i < 3; ++i) {
    synths[i] = std::make_unique<TwoToneSynth>();
    Apply(*synths[i], settings[i]);
  }
  // The process stream runs in between with yet another setting, through its own names.
  toneState.freq1 = 700;
  toneState.ampl1 = 90;
  DesignFilterPair(77, 48000, coef1, coef2);
  for (int slot = 0; slot < 12; ++slot) {
    for (int i = 0; i < 3; ++i) {
      const auto part = FillSlots(*synths[i], 1, 22000);
      together[i].insert(together[i].end(), part.begin(), part.end());
    }
    std::vector<std::uint8_t> buffer(22000);
    std::int32_t size = 22000;
    FillTwoToneBuffer(buffer.data(), size);
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(together[i] == alone[i]) << i;
  EXPECT_EQ(toneState.phase1, 12u * 5500u * 700u * 89478u);
}

TEST_F(TwoToneSynthTest, ResetStartsTheStreamAgain) {
  auto s = std::make_unique<TwoToneSynth>();
  Apply(*s, {1234, 80, -555, 60, 133});
  const auto first = FillSlots(*s, 3, 22000);
  s->Reset();
  EXPECT_EQ(s->Tones().phase1, 0u);
  EXPECT_EQ(s->State().dline1[kFilterTaps], 0.0);
  EXPECT_EQ(s->State().coef1[50], 0.0);
  Apply(*s, {1234, 80, -555, 60, 133});
  EXPECT_TRUE(FillSlots(*s, 3, 22000) == first);
}

// The names of the window and the fill contract are the process stream's own state.
TEST_F(TwoToneSynthTest, ProcessWideNamesAreTheProcessStream) {
  TwoToneSynth& p = ProcessSynth();
  EXPECT_EQ(&toneState, &p.Tones());
  EXPECT_EQ(&coef1[0], &p.State().coef1[0]);
  EXPECT_EQ(&coef2[0], &p.State().coef2[0]);
  EXPECT_EQ(&dline1[0], &p.State().dline1[0]);
  EXPECT_EQ(&dline2[0], &p.State().dline2[0]);
  EXPECT_EQ(&rdpos, &p.State().rdpos);
  EXPECT_EQ(sizeof coef1, sizeof(double) * kFilterCapacity);

  // What the handlers set is what the process stream plays, frame for frame.
  toneState.freq1 = 1000;
  toneState.ampl1 = 100;
  DesignFilterPair(5, 48000, coef1, coef2);
  std::vector<std::uint8_t> viaNames(4000);
  std::int32_t size = 4000;
  FillTwoToneBuffer(viaNames.data(), size);
  auto own = std::make_unique<TwoToneSynth>();
  Apply(*own, {1000, 100, 0, 0, 5});
  EXPECT_TRUE(FillSlots(*own, 1, 4000) == viaNames);
}

}  // namespace
