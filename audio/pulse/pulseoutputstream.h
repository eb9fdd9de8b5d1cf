// An output stream on the PulseAudio server (or PipeWire's PulseAudio service), through
// libpulse's asynchronous API: one playback stream per open, on the connection's threaded main
// loop.
//
// Threads: every method runs on the owner's thread (the GUI thread) and returns without waiting
// for the server: the stream connects, corks, flushes and disconnects in the background. The
// data callback is pulled inside libpulse's write callback, on libpulse's thread, straight into
// memory libpulse hands out (pa_stream_begin_write); the stream around it allocates nothing,
// logs nothing and takes no lock of ours. The write callback runs under the main loop's lock,
// so pause, which takes that lock for a moment, knows that no pull is under way once it returns.
// start() and dataReady() answer open requests under the same lock, on the owner's thread.
//
// Requests: the server asks for what its queue lacks, and the stream writes as much of it as the
// callback gives. When that is less, the rest of the request stays open (the server plays on from
// its queue) and is answered at dataReady() or at the next request; nothing is padded with
// silence. An underrun is the server's own: it found the queue empty while the stream was
// started.
//
// The server's rate: once the stream is on a sink, and whenever it moves, the sink's rate is
// read back; one that differs from the stream's (the server resamples) is reported (kRateDiffers)
// and kept in info().serverRate.
//
// Loss: when the server goes away or the stream's device disappears, the stream ends and says
// so (kServerLost, kDeviceGone). An open while the server cannot be reached fails at once and
// starts one new connection attempt; an open while the connection is still being made succeeds,
// and the stream follows as soon as the server answers.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstddef>
#include <memory>

#include "audio/guiwakeup.h"
#include "audio/pulse/pulsestreambase.h"

class PulseOutputStream : public PulseStreamBase {
 public:
  // Uses connection (made here when null).
  explicit PulseOutputStream(std::shared_ptr<PulseConnection> connection = nullptr);
  ~PulseOutputStream() override;

  bool open(const iqtone::audio::StreamConfig& config, iqtone::audio::StreamCallback* callback,
            EventHandler onEvent) override;
  void start() override;
  void pause() override;
  void flush() override;
  void dataReady() override;
  void close() override;
  // A named device holds the stream: when it disappears, the stream is lost rather than moved.
  // With fallBackToDefault, one that is not there when the stream begins plays on the default.
  void setDevice(const std::string& device, bool fallBackToDefault) override;

  iqtone::audio::StreamInfo info() const override;
  std::string lastError() const override { return lastError_; }
  iqtone::audio::StreamError lastErrorKind() const override { return lastErrorKind_; }

  // Times the server found the stream's queue empty, held or not (our thread came too late).
  std::uint64_t serverUnderflows() const {
    return serverUnderflows_.load(std::memory_order_relaxed);
  }

 private:
  // The buffering asked of the server for config (its latency and period, or the defaults).
  static pa_buffer_attr BufferAttr(const iqtone::audio::StreamConfig& config,
                                   const pa_sample_spec& sample);
  static void StreamState(pa_stream* s, void* self);
  static void StreamWrite(pa_stream* s, std::size_t nbytes, void* self);
  static void StreamUnderflow(pa_stream* s, void* self);
  static void StreamMoved(pa_stream* s, void* self);
  static void SinkRate(pa_context* c, const pa_sink_info* info, int eol, void* self);
  // Under the lock: asks the server the rate of the stream's sink.
  void queryServerRate(pa_stream* s);
  void dropRateQuery();
  bool fail(iqtone::audio::StreamError kind, const char* text);
  // Creates the stream of the current open once the server and its devices are known.
  void startStream() override;
  void serverLost() override { end(iqtone::audio::StreamEventKind::kServerLost); }
  // Under the lock.
  void render(std::size_t nbytes);
  void createStream();
  void dropStream();
  // GUI side.
  void onWake();
  // The stream ended on its own: let it go and tell the owner.
  void end(iqtone::audio::StreamEventKind why);

  // GUI side.
  GuiWakeup wakeup_;
  EventHandler onEvent_;
  iqtone::audio::StreamConfig config_;
  QString sinkName_;
  bool fallBack_ = false;
  QString streamSink_;  // the sink the current stream was made for, empty: the default
  bool onDefault_ = false;
  std::string lastError_;
  iqtone::audio::StreamError lastErrorKind_ = iqtone::audio::StreamError::kNone;

  // Shared.
  iqtone::audio::StreamCallback* callback_ = nullptr;
  std::atomic<bool> running_{false};  // the callback may be pulled
  std::atomic<bool> corked_{false};   // the server is (to be) told to hold the output
  std::atomic<bool> owed_{false};     // a request was left open for want of frames
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint64_t> serverUnderflows_{0};
  std::atomic<int> lost_{0};  // a StreamEventKind + 1 the callbacks saw, for the GUI side
  std::atomic<std::int32_t> serverRate_{0};  // the rate of the stream's sink, 0 until known
  std::int32_t reportedRate_ = 0;            // GUI side: the one last reported

  // Under the lock.
  pa_operation* rateQuery_ = nullptr;
  std::size_t frameBytes_ = 4;
};
