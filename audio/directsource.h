// A stream made where the device pulls it, played by a wave-out device in place of its queue of
// buffers (WaveOutAdapter::setDirectSource). Every method runs on the stream's audio thread,
// from the device's data callback, under its rules (audio/stream.h): no allocation, no waiting.
//
// The hand-over between the queue and the source is the source's to make smooth: while
// needsQueue() says so, the device puts the queue's own frames in `out` before each pull, and the
// source fades between them and its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace iqtone::audio {

class DirectSource {
 public:
  virtual ~DirectSource() = default;
  // From the next pull on the source plays: fading in from the queue's frames (fromQueue) or
  // from silence (a stream just opened).
  virtual void takeOver(bool fromQueue) noexcept = 0;
  // The queue plays again from the next pull on: the source fades its own stream out into the
  // queue's frames, and is done() once it has.
  virtual void handBack() noexcept = 0;
  // The next pull wants the queue's frames in out.
  virtual bool needsQueue() const noexcept = 0;
  virtual bool done() const noexcept = 0;
  // Writes `frames` frames at out (which holds the queue's frames when needsQueue() was true).
  virtual void pull(std::uint8_t* out, std::size_t frames) noexcept = 0;
};

}  // namespace iqtone::audio
