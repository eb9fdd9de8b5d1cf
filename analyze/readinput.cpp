// The one entry to every input: kept apart from the readers of recordings so that those can be
// built and fuzzed without the sound server's client.
#include "analyze/input.h"
#include "analyze/liveinput.h"

namespace iqtone::analyze {

bool ReadInput(const Options& o, measure::FrameStore& store, InputInfo& info, std::string& error,
               std::unique_ptr<measure::RereadFrames>* again) {
  if (!o.live) return ReadRecording(o, store, info, error, again);
  if (again != nullptr) again->reset();
  store.Clear();
  store.SetRereadable(false);
  info = InputInfo{};
  info.name = o.input;
  return RecordInput(o, store, info, error);
}

}  // namespace iqtone::analyze
