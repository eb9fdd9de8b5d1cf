// START as the window's button does it: the playback component held while every buffer is
// filled and queued, then let go, so that the first buffer sounds only behind a full queue.
// While the device is open a start is refused, so then this only pauses and resumes it. The
// window, the supervisor, the generator (on a change of layout) and remote control all start
// this way.
#pragma once

class TAudioOut;

namespace iqtone::audio {

// ownerRef: the variable that holds the playback component. Returns what Start returned.
bool StartHeld(TAudioOut** ownerRef);

}  // namespace iqtone::audio
