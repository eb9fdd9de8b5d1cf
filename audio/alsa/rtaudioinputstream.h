// An input stream through RtAudio (see RtAudioStream for the interfaces it opens on): ALSA's
// capture devices when no sound server can be reached, at any rate and format the card takes.
//
// Threads: RtAudio's own thread runs the audio callback, which hands each period RtAudio read to
// the data callback where it lies in RtAudio's buffer (24-bit samples, which travel in 32 bits
// on ALSA, narrowed there in place); it allocates nothing and waits for nothing. What the owner
// must hear of (frames lost, the device gone) it counts in atomics and announces through an
// eventfd; the events reach the owner from its event loop.
//
// On ALSA, RtAudio calls the callback with what the previous read brought, so the first period
// after the open, and the one after a read that failed, hold nothing new: both are dropped. RtAudio
// says that the card overran (its buffer filled before it was read) but not by how much; the frames
// lost are worked out from the clock, as the jump in how far the frames handed on lag behind
// the time since the first period, between the periods before and after the overrun (within
// the time the system takes to wake RtAudio's thread). A device that fails read after read is
// gone: the stream ends (kDeviceGone). The first period handed on after the open says that
// the stream records (kRunning), as a server's stream says once it is on its device.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/alsa/rtaudiostream.h"
#include "audio/guiwakeup.h"

class RtAudioInputStream : public RtAudioStream {
 public:
  RtAudioInputStream();
  ~RtAudioInputStream() override;

  bool open(const iqtone::audio::StreamConfig& config, iqtone::audio::StreamCallback* callback,
            EventHandler onEvent) override;
  void close() override;
  iqtone::audio::StreamInfo info() const override;
  void audioError() noexcept override;

 private:
  static int Callback(void* output, void* input, unsigned int frames, double streamTime,
                      unsigned int status, void* self);
  void prepare() override;
  // Audio side: one period as RtAudio hands it; false once the device is taken for gone.
  bool take(std::uint8_t* in, unsigned int frames, bool overrun) noexcept;
  // Audio side: the frames lost before a period that arrives now, after an overrun.
  std::uint64_t lostByClock(std::int64_t nowNs) noexcept;
  void onWake();

  GuiWakeup wakeup_;
  std::uint64_t lostReported_ = 0;  // owner side
  bool runningReported_ = false;    // owner side

  // Shared.
  std::atomic<bool> readFailed_{false};
  std::atomic<std::uint64_t> framesLost_{0};
  std::atomic<bool> gone_{false};
  std::atomic<bool> recording_{false};  // a period has been handed on since the open

  // Audio side (set while RtAudio's thread is not running).
  bool first_ = true;
  bool overrunPending_ = false;
  int failedReads_ = 0;
  std::int64_t anchorNs_ = 0;
  std::int64_t handedOn_ = 0;  // frames since the anchor, the lost ones included
  std::int64_t lastLag_ = 0;   // how far those lagged behind the clock at the last period
};
