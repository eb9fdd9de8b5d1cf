// A record stream on the PulseAudio server (or PipeWire's PulseAudio service), through libpulse's
// asynchronous API on the connection's threaded main loop: any input device of the server, a
// sink's monitor included, at any rate and format the contract offers.
//
// Threads: every method runs on the owner's thread and returns without waiting for the server.
// libpulse's read callback runs on the main loop's thread, under its lock; it hands each fragment
// the server delivered to the data callback as it lies in libpulse's memory (pa_stream_peek), and
// lets it go (pa_stream_drop). A hole the server left in the recording is never hidden: its
// frames reach the data callback as lostBefore of the next fragment, and the owner as a
// kDiscontinuity event. Events reach the owner through its event loop: the state and device
// callbacks post them, the read callback only counts and wakes an eventfd.
//
// Frames the server drops without a hole: both servers drop frames of a reader that falls
// behind by more than the 4 MiB they hold for it, and say nothing. While recording, the stream asks
// the server ten times a second what it holds (its timing of the stream) and hands ClockLoss
// the frames that arrived and those still held against the monotonic clock; what it finds
// reaches the data callback and the owner as a hole's frames do, with the next fragment once
// the gap has lasted (two to three seconds after the recording caught up again).
//
// The rate: the server records the device at the device's own rate and resamples to the rate
// asked. Once the stream runs, the rate of its device is read back from the server; when it is
// not the rate asked, the owner gets kRateDiffers.
//
// Loss: the server going away (kServerLost), the device disappearing (kDeviceGone) or the server
// refusing the stream (kFailed) ends the open: the stream is closed by then, and the owner may
// open again when it likes. A named device holds the stream: the server may not move it
// elsewhere. An open while the server cannot be reached fails at once and starts one new
// connection attempt; an open while the connection is still being made succeeds, and the stream
// follows as soon as the server answers.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/clockloss.h"
#include "audio/guiwakeup.h"
#include "audio/pulse/pulsestreambase.h"

class PulseInputStream : public PulseStreamBase {
 public:
  // How much the server gathers before it sends a fragment, unless the open says otherwise.
  static constexpr int kDefaultPeriodMs = 20;

  // Uses connection (made here when null).
  explicit PulseInputStream(std::shared_ptr<PulseConnection> connection = nullptr);
  ~PulseInputStream() override;

  bool open(const iqtone::audio::StreamConfig& config, iqtone::audio::StreamCallback* callback,
            EventHandler onEvent) override;
  void start() override;
  void pause() override;
  void close() override;
  iqtone::audio::StreamInfo info() const override;
  std::string lastError() const override { return error_; }

  // Called on entering (true) and leaving (false) each read callback, on the thread that runs
  // it: lets a test watch what happens inside. Null: nothing is called.
  static void SetCallbackObserver(void (*observer)(bool entering));

 private:
  static void StreamState(pa_stream* s, void* self);
  static void StreamRead(pa_stream* s, std::size_t nbytes, void* self);
  static void DeviceInfo(pa_context* c, const pa_source_info* info, int eol, void* self);
  static void ClockBreak(pa_stream* s, void* self);
  static void TimingDue(pa_mainloop_api* api, pa_time_event* e, const struct timeval* tv,
                        void* self);
  static void TimingInfo(pa_stream* s, int success, void* self);
  // GUI side.
  void startStream() override;
  void serverLost() override { end(iqtone::audio::StreamEventKind::kServerLost); }
  void onWake();
  void post(iqtone::audio::StreamEvent event);
  void deliver(const iqtone::audio::StreamEvent& event, std::uint64_t generation);
  void end(iqtone::audio::StreamEventKind why, const std::string& message = {});
  // Under the lock.
  void createStream();
  void dropStream();
  void readAll();
  void pushFragment(const std::uint8_t* data, std::size_t bytes);
  // The clock's reading of the server's timing: counts what it finds lost.
  void readTiming(const pa_timing_info& timing);
  void restartClock();
  void noteLost(std::uint64_t frames);
  // Runs task on the owner's thread, from its event loop; from any thread.
  void toOwner(std::function<void()> task);

  // Owner side.
  GuiWakeup wakeup_;
  EventHandler onEvent_;
  iqtone::audio::StreamConfig config_;
  QString sourceName_;  // the device the stream was made for, empty: the default
  std::string error_;
  std::uint64_t lostReported_ = 0;

  // Shared.
  iqtone::audio::StreamCallback* callback_ = nullptr;
  std::atomic<std::uint64_t> generation_{0};  // one per open: a late event of an old one is dropped
  // Work for the owner's thread from libpulse's (never from the data callback), handed over
  // under a plain lock and announced through the wake-up: a queued Qt call would hand it over
  // through Qt's own lock, which the thread checker cannot see.
  std::mutex pendingMutex_;
  std::vector<std::function<void()>> pending_;  // under pendingMutex_
  std::atomic<bool> running_{false};            // start() .. pause()
  std::atomic<std::uint64_t> framesLost_{0};
  std::atomic<std::int32_t> serverRate_{0};

  // Under the lock.
  std::size_t frameBytes_ = 4;
  std::uint64_t lostPending_ = 0;  // lost frames not yet handed on with a fragment
  std::uint8_t partial_[8] = {};   // a frame split between two fragments
  std::size_t partialBytes_ = 0;
  pa_operation* deviceQuery_ = nullptr;
  std::string deviceName_;
  iqtone::audio::ClockLoss clockLoss_;
  std::int64_t restartedNs_ = 0;    // readings from before this say nothing
  std::uint64_t arrivedBytes_ = 0;  // let go of with pa_stream_drop, holes included
  pa_time_event* timingDue_ = nullptr;
  pa_operation* timingQuery_ = nullptr;
};
