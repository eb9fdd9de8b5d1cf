// A stream on JACK's ports: an output registers one port per channel on iqtone's client and
// connects it to the chosen client's input ports; an input connects the chosen client's output
// ports to ports of its own. (A mono output feeds both of the client's first two ports; a mono
// input records the first.)
//
// The process callback of the connection runs the stream's data callback itself, in chunks of a
// fixed buffer made at the open: nothing is queued between the two, so the latency is JACK's
// period (plus the ports' own latency) and what the owner buffers ahead of the callback. An
// output that gets fewer frames than JACK asks plays silence for the rest and counts an underrun.
// StreamConfig's latencyMs and periodMs are left aside: the period is the server's, for every
// client alike (jack_bufsize sets it).
// A cycle the server ran without the stream (an xrun) shows as a jump of JACK's frame time where
// JACK's smoothed clock jumps too: an input counts those frames as lost and says so
// (kDiscontinuity); an output counts an underrun. (A frame time that jumps alone is no loss:
// PipeWire's frame time follows the driver of the moment, and jumps when a stream moves to
// another.)
//
// Threads: every method runs on the owner's thread; events are queued there.
#pragma once

#include <jack/jack.h>

#include <QObject>
#include <QTimer>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/jack/jackclient.h"
#include "audio/stream.h"

namespace iqtone::audio::jack {

class JackBackend;

class JackStream : public AudioStream, private ProcessNode {
 public:
  JackStream(JackBackend& backend, Direction direction);
  ~JackStream() override;
  JackStream(const JackStream&) = delete;
  JackStream& operator=(const JackStream&) = delete;

  bool open(const StreamConfig& config, StreamCallback* callback, EventHandler onEvent) override;
  void start() override;
  void pause() override;
  void flush() override {}  // JACK holds no more than the cycle it runs
  void close() override;
  // Connects the ports to another client at once; one that is not there: the card's ports with
  // fallBackToDefault, else the stream ends (kDeviceGone).
  void setDevice(const std::string& device, bool fallBackToDefault) override;

  bool isOpen() const override { return open_; }
  StreamInfo info() const override;
  std::string lastError() const override { return lastError_; }
  StreamError lastErrorKind() const override { return lastErrorKind_; }

  // The frames between the ports and the sound card that JACK reports for this stream's ports
  // once connected (the card's buffer beyond the period; 0 for a client that is not a card).
  std::uint32_t portLatencyFrames() const;

  // From the backend, on the owner's thread.
  void serverLost();    // the connection died: end, and say so
  void graphChanged();  // a client or port came or went: end if the chosen client has gone

 private:
  static constexpr int kMaxChannels = 2;
  // Frames the data callback fills or takes at a time; JACK's period may be longer or shorter.
  static constexpr std::size_t kChunkFrames = 1024;

  struct Target {
    std::string client;              // the client whose ports it connects to
    std::vector<std::string> ports;  // those ports, in JACK's order
    bool onDefault = false;          // the named client was not there: the card's ports
  };

  void process(jack_nframes_t frames, const CycleTimes& cycle) noexcept override;
  void play(jack_nframes_t frames, std::uint64_t lost) noexcept;
  void record(jack_nframes_t frames, std::uint64_t lost) noexcept;
  std::uint64_t lostSince(const CycleTimes& cycle, jack_nframes_t frames) noexcept;

  bool fail(StreamError kind, std::string message);
  bool checkConfig(const StreamConfig& config, const StreamCallback* callback);
  bool findTarget(const std::string& device, bool fallBackToDefault, Target& target);
  bool registerPorts();
  bool connectPorts(const Target& target);
  void disconnectPorts();
  void releasePorts();
  void end(StreamEventKind kind, std::string message = {});
  void post(StreamEvent event);
  void reportLoss();
  unsigned long targetFlags() const;

  JackBackend& backend_;
  Direction direction_;

  // Owner's side.
  std::unique_ptr<QObject> context_;  // for events queued to the owner's thread
  QTimer lossTimer_;
  EventHandler onEvent_;
  StreamConfig config_;
  Target target_;
  bool open_ = false;
  std::uint64_t openSerial_ = 0;  // events of an earlier open are dropped
  std::uint64_t lossReported_ = 0;
  std::string lastError_;
  StreamError lastErrorKind_ = StreamError::kNone;

  // Shared: set while the node is detached, or atomics.
  StreamCallback* callback_ = nullptr;
  jack_client_t* handle_ = nullptr;
  std::array<jack_port_t*, kMaxChannels> ports_{};
  std::vector<std::uint8_t> chunk_;  // kChunkFrames frames, made at the open
  std::atomic<bool> running_{false};
  std::atomic<bool> resync_{true};  // the next cycle starts the count of JACK's frame time anew
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint64_t> framesLost_{0};

  // Audio side.
  // Where the next cycle starts without a gap: JACK's frame time, and its smoothed clock.
  jack_nframes_t expected_ = 0;
  jack_time_t expectedUs_ = 0;
};

}  // namespace iqtone::audio::jack
