// Where the bench's stream plays without the classic buffers: an output that takes a direct
// source (see directsource.h) in place of its queue. The wave-out adapter is one; the generator
// is handed it by whoever wires the two together.
#pragma once

namespace iqtone::audio {

class DirectSource;

class DirectOutput {
 public:
  virtual ~DirectOutput() = default;
  // The source plays instead of the written buffers, from now on and after every open (the
  // buffers still come back as they would have been played); null: the buffers written from
  // now on play again, once the source has faded into them. The source must outlive its use.
  virtual void setDirectSource(DirectSource* source) = 0;
  // The source last set is still being played (or faded out).
  virtual bool directSourceBusy() const = 0;
};

}  // namespace iqtone::audio
