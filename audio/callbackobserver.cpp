/*
 * Keeps one process-wide hook that an ObservedCallback calls at both ends of its life.
 */
#include "audio/callbackobserver.h"

#include <atomic>

namespace iqtone::audio {

namespace {
std::atomic<void (*)(bool)> observerHook{nullptr};
}  // namespace

void SetStreamCallbackObserver(void (*observer)(bool entering)) { observerHook.store(observer); }

// Loaded once, so both calls reach the same observer even if the hook changes meanwhile.
ObservedCallback::ObservedCallback() : observer_(observerHook.load(std::memory_order_relaxed)) {
  if (observer_ != nullptr) observer_(true);
}

ObservedCallback::~ObservedCallback() {
  if (observer_ != nullptr) observer_(false);
}

}  // namespace iqtone::audio
