// Settings handed from the thread that makes them to the audio thread that plays them, without a
// lock on either side: three slots, one the writer fills, one the reader owns, and one in
// between that the two exchange atomically. The reader always gets the newest settings
// published; those it skipped are simply overwritten.
//
// The reader takes a slot by exchange and may swap its contents away (PreciseSynth::Exchange);
// what it leaves there goes back to the writer through the same exchange, so whatever a slot
// held (a moreTones buffer, the last reference to a correction) is freed by the writer when it
// overwrites the slot, never on the audio thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/precise.h"

namespace iqtone::engine {

class SettingsMailbox {
 public:
  SettingsMailbox();

  // Writer: hands s over; the reader gets it at its next Take.
  void Publish(const dsp::PreciseSettings& s);
  // Reader: the newest settings published since the last Take, or null when there are none.
  // The slot is the reader's until its next Take; it may change its contents.
  dsp::PreciseSettings* Take() noexcept;

 private:
  static constexpr unsigned kFresh = 4;  // set beside the middle slot's index when it is new

  dsp::PreciseSettings slots_[3];
  unsigned back_ = 0;                // the writer's
  std::atomic<unsigned> middle_{1};  // exchanged; index | kFresh
  unsigned front_ = 2;               // the reader's
};

}  // namespace iqtone::engine
