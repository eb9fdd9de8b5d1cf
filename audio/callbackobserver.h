// A hook around every data callback of the output streams, for tests that watch what happens
// on the audio thread while one runs (e.g. that it allocates nothing).
#pragma once

namespace iqtone::audio {

// Called on entering (true) and leaving (false) each data callback, on the thread that runs it.
// Null: nothing is called.
void SetStreamCallbackObserver(void (*observer)(bool entering));

// Marks one callback for the observer, from construction to destruction.
class ObservedCallback {
 public:
  ObservedCallback();
  ~ObservedCallback();
  ObservedCallback(const ObservedCallback&) = delete;
  ObservedCallback& operator=(const ObservedCallback&) = delete;

 private:
  void (*observer_)(bool);
};

}  // namespace iqtone::audio
