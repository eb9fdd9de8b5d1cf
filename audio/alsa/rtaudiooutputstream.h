// An output stream through RtAudio (see RtAudioStream for the interfaces it opens on).
//
// Threads: RtAudio's own thread runs the audio callback, which pulls the frames straight into
// RtAudio's buffer and, where RtAudio takes another layout, converts them there in place; it
// allocates nothing and waits for nothing. RtAudio runs from the open on; while the stream is
// held, its callback plays silence.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/alsa/rtaudiostream.h"

class RtAudioOutputStream : public RtAudioStream {
 public:
  RtAudioOutputStream();

  bool open(const iqtone::audio::StreamConfig& config, iqtone::audio::StreamCallback* callback,
            EventHandler onEvent) override;
  // On ALSA, moves the sound at once; one that is not there plays on the default. If neither the
  // new device nor the default opens, the stream ends (kFailed).
  void setDevice(const std::string& device, bool fallBackToDefault) override;
  iqtone::audio::StreamInfo info() const override;

 private:
  static int Callback(void* output, void* input, unsigned int frames, double streamTime,
                      unsigned int status, void* self);
  void prepare() override;
  void render(std::uint8_t* out, unsigned int frames);
  bool moveTo(const QString& name);

  std::atomic<std::uint64_t> underruns_{0};
  bool unsigned8_ = false;  // audio side, set while RtAudio's thread is not running
};
