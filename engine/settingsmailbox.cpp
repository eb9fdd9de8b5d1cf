#include "engine/settingsmailbox.h"

namespace iqtone::engine {

// The synthesizers, formats and rings the streams are made of.
using namespace dsp;

SettingsMailbox::SettingsMailbox() {
  // Room for every tone in each slot, so a publish of a multitone reuses the slot's storage.
  for (PreciseSettings& s : slots_) s.moreTones.reserve(kMaxTones - 2);
}

void SettingsMailbox::Publish(const PreciseSettings& s) {
  slots_[back_] = s;
  back_ = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel) & ~kFresh;
}

PreciseSettings* SettingsMailbox::Take() noexcept {
  if ((middle_.load(std::memory_order_relaxed) & kFresh) == 0) return nullptr;
  front_ = middle_.exchange(front_, std::memory_order_acq_rel) & ~kFresh;
  return &slots_[front_];
}

}  // namespace iqtone::engine
