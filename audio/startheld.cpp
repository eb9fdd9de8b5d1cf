/*
 * Wraps a playback start in a pause and resume.
 */
#include "audio/startheld.h"

#include "audio/AudioIO.h"

namespace iqtone::audio {

bool StartHeld(TAudioOut** ownerRef) {
  TAudioOut* out = *ownerRef;
  out->setPaused(true);
  const bool started = out->Start(ownerRef);
  // Unconditional: a failed Start must not leave the component paused.
  out->setPaused(false);
  return started;
}

}  // namespace iqtone::audio
