// One connection to a JACK server: the client "iqtone" (JACK makes it "iqtone-01" and so on when
// the name is taken), its process callback, and what the server tells it.
//
// JACK runs one process callback per client, on its own real-time thread, at the server's pace.
// The streams of this connection are nodes the callback runs in turn: each is attached to a slot
// of a fixed table (no allocation and no lock on the process thread), and a detached node is
// left only once the callback is no longer inside it.
//
// Threads: every method runs on the owner's thread. What JACK reports on its own threads (the
// server went away, clients or ports came or went) reaches the owner as a signal, queued there.
#pragma once

#include <jack/jack.h>

#include <QObject>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace iqtone::audio::jack {

// Where a cycle lies on JACK's clocks: its first frame, and when it and the next one begin by
// JACK's smoothed time (microseconds; both 0 where the server cannot say).
struct CycleTimes {
  jack_nframes_t frame = 0;
  jack_time_t startUs = 0;
  jack_time_t nextUs = 0;
};

// What the process callback runs for one stream. It follows the rules of a stream's data
// callback (audio/stream.h).
class ProcessNode {
 public:
  virtual ~ProcessNode() = default;
  // One cycle of `frames` frames.
  virtual void process(jack_nframes_t frames, const CycleTimes& cycle) noexcept = 0;
};

class JackClient : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kClientName = "iqtone";
  // Streams one connection runs at once.
  static constexpr int kMaxNodes = 8;

  explicit JackClient(QObject* parent = nullptr);
  ~JackClient() override;
  JackClient(const JackClient&) = delete;
  JackClient& operator=(const JackClient&) = delete;

  // One attempt to reach the server (never starts one); true once the client runs. Quick: the
  // server answers on a local socket or is not there.
  bool connect();
  // Leaves the server (or forgets the dead connection); no callback reaches this object once it
  // returns.
  void disconnect();
  // The client runs and the server has not gone away.
  bool isReady() const;
  // There is a connection, live or dead, to disconnect().
  bool isConnected() const { return client_ != nullptr; }

  // The client's handle, for the port calls of the owner's thread; null while not connected.
  jack_client_t* handle() const { return isReady() ? client_ : nullptr; }
  // The name JACK gave the client; empty while not connected.
  const std::string& name() const { return name_; }
  std::int32_t rate() const { return rate_; }
  // Frames of one cycle of the server (its period); 0 while not connected.
  std::uint32_t periodFrames() const { return isReady() ? jack_get_buffer_size(client_) : 0; }

  // Cycles the process callback has run on this connection.
  std::uint64_t cycles() const;
  // Takes the connection for dead although the server did not say so (its cycles stopped). A
  // server that no longer answers may never answer the close either, so disconnect() leaves
  // such a connection to itself rather than wait for it.
  void markSilent();

  // Runs node from the next cycle on; false when every slot is taken.
  bool attach(ProcessNode* node);
  // Stops running node: once this returns, the callback is not inside it and will not enter it.
  void detach(ProcessNode* node);

 signals:
  // The server went away (or shut the client out): the connection is dead; disconnect() it.
  void lost();
  // A client or a port came or went, or a connection changed.
  void graphChanged();

 private:
  // What JACK's threads reach of one connection; see jackclient.cpp.
  struct Relay;

  void setCallbacks();
  // A notice queued by a callback is for the connection of this serial, not an earlier one.
  bool isCurrent(std::uint64_t serial) const;

  jack_client_t* client_ = nullptr;
  Relay* relay_ = nullptr;  // owned, but for a connection left to itself
  bool silent_ = false;
  std::uint64_t serials_ = 0;  // connections made so far
  std::string name_;
  std::int32_t rate_ = 0;
};

}  // namespace iqtone::audio::jack
