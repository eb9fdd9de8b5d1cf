// The wave-out device on the PulseAudio server (or PipeWire's PulseAudio service), through
// libpulse's asynchronous API: one playback stream per open, on the connection's threaded main
// loop.
//
// Threads: every operation runs on the thread that owns the notification target (the GUI
// thread) and returns without waiting for the server: the stream connects, corks, flushes and
// disconnects in the background. The stream's write callback runs on libpulse's thread and only
// copies frames out of the written buffers, in order, into memory libpulse hands it
// (pa_stream_begin_write); it allocates nothing, logs nothing and takes no lock of ours. The two
// sides meet in two single-producer/single-consumer rings of header pointers (written buffers
// one way, finished buffers the other). A finished buffer wakes the GUI thread through an
// eventfd, and the GUI side posts its MM_WOM_DONE. The write callback runs under the main loop's
// lock, so reset, which takes that lock for a moment, knows that no callback is copying while it
// hands the queue back.
//
// Loss: when the server goes away or the stream's device disappears, the device gives every
// queued buffer back in order, refuses further writes with an error code whose text says what
// happened, and waits to be closed. An open while the server cannot be reached fails at once and
// starts one new connection attempt; an open while the connection is still being made succeeds,
// and the stream follows as soon as the server answers.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "audio/guiwakeup.h"
#include "audio/pulseconnection.h"
#include "audio/spscring.h"
#include "audio/waveout.h"

class PulseWaveOut : public WaveOutDevice {
 public:
  // At most this many buffers can be queued at once.
  static constexpr std::size_t kMaxQueued = 64;
  // What the server keeps queued ahead of the output, its device's share included: a slider
  // change is heard after the engine's queued buffers plus this. Long enough for the server to
  // run its graph in long cycles (see createStream).
  static constexpr unsigned kTargetLatencyMs = 400;
  // How much the server asks for at a time: each request wakes the sound thread once.
  static constexpr unsigned kRequestMs = 50;

  // Why the last open ended without being asked to.
  enum class Loss { None, ServerGone, DeviceGone };

  // Uses connection (made here when null), which must outlive nothing but this device.
  explicit PulseWaveOut(std::shared_ptr<PulseConnection> connection = nullptr);
  ~PulseWaveOut() override;
  PulseWaveOut(const PulseWaveOut&) = delete;
  PulseWaveOut& operator=(const PulseWaveOut&) = delete;

  MMRESULT open(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX& format,
                QObject* notify) override;
  MMRESULT prepare(WAVEHDR* header) override;
  MMRESULT unprepare(WAVEHDR* header) override;
  MMRESULT write(WAVEHDR* header) override;
  MMRESULT pause() override;
  MMRESULT restart() override;
  MMRESULT reset() override;
  MMRESULT close() override;
  QString errorText(MMRESULT code) const override;

  // The output device for WAVE_MAPPER opens, by sink name or description; empty: the server's
  // default, which the server may move the stream away from when it changes. A named device
  // holds the stream: when it disappears, the stream is lost rather than moved. A named device
  // that is not there when a stream begins ends the open as lost, or with fallBack plays on the
  // default instead. Changing it while open moves the sound at once, continuing with the same
  // queued buffers.
  void setSinkName(const QString& name, bool fallBack = false);
  QString sinkName() const { return sinkName_; }
  // The current stream plays on the default because the named device was not there.
  bool onDefaultInstead() const { return onDefault_; }

  const std::shared_ptr<PulseConnection>& connection() const { return connection_; }
  // Times the output ran dry while it was running (not paused, and something had been written
  // since the open or the last reset): each is a gap of silence. A write callback that finds no
  // buffer queued writes nothing and waits for the next write, while the server plays on from
  // its own queue, so only a queue that ran dry on the server is a gap.
  std::uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
  // Times the server found the stream's queue empty while playing (our thread came too late).
  std::uint64_t serverUnderflows() const {
    return serverUnderflows_.load(std::memory_order_relaxed);
  }
  bool isOpen() const { return open_; }
  // The queue the server granted the current stream (its target length, request size and start
  // threshold, in bytes), once the stream is ready; nothing before that or without a stream.
  std::optional<pa_buffer_attr> grantedBufferAttr() const;
  // Set when an open ended on its own (the server or the device went away); cleared by open.
  Loss loss() const { return loss_; }

  // Called on entering (true) and leaving (false) each write callback, on the thread that runs
  // it: lets a test watch what happens inside. Null: nothing is called.
  static void SetCallbackObserver(void (*observer)(bool entering));

 private:
  struct Entry {
    WAVEHDR* header = nullptr;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
  };

  static void StreamState(pa_stream* s, void* self);
  static void StreamWrite(pa_stream* s, std::size_t nbytes, void* self);
  static void StreamUnderflow(pa_stream* s, void* self);
  // Creates the stream of the current open once the server and its devices are known.
  void startStream();
  // Under the lock.
  void render(std::size_t nbytes);
  std::size_t copyOut(std::uint8_t* out, std::size_t want, bool* finishedAny);
  void createStream();
  void dropStream();
  void cork(bool on);
  // GUI side.
  void drainFinished();
  void giveBack(WAVEHDR* header);
  // Gives back every buffer in order; with flush, drops what the server holds too.
  void handBackEverything(bool flush);
  void onConnectionChanged();
  void markLost(Loss why);

  std::shared_ptr<PulseConnection> connection_;
  // A QObject on the GUI thread for the connection's signal; gone with the device.
  std::unique_ptr<QObject> listener_;

  // GUI side.
  GuiWakeup wakeup_;
  QPointer<QObject> target_;
  HWAVEOUT handle_ = 0;
  WAVEFORMATEX format_;
  bool open_ = false;
  std::size_t inFlight_ = 0;  // written and not yet given back
  QString sinkName_;
  bool fallBack_ = false;
  QString streamSink_;  // the sink the current stream was made for, empty: the default
  bool onDefault_ = false;
  Loss loss_ = Loss::None;
  bool handedBack_ = false;  // the queue of a lost open has been given back

  // Shared.
  SpscRing<Entry, kMaxQueued> pending_;      // GUI -> audio
  SpscRing<WAVEHDR*, kMaxQueued> finished_;  // audio -> GUI
  std::atomic<bool> paused_{false};
  std::atomic<bool> started_{false};
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint64_t> serverUnderflows_{0};
  std::atomic<int> lost_{0};  // a Loss the callbacks saw, for the GUI side to act on

  // Under the lock.
  pa_stream* stream_ = nullptr;
  Entry current_;
  bool hasCurrent_ = false;
  std::size_t offset_ = 0;
  std::size_t usable_ = 0;
  std::size_t frameBytes_ = 4;
};
