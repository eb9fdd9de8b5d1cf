// What the playback and the record stream on the sound server do alike: they live on one
// connection, follow it as it becomes ready or goes away, and make their libpulse stream only
// once the server has answered with its devices and no stream of an earlier open is still being
// made (see PulseConnection::deleteWhenReady). Which device, the buffering and the data path are
// the derived stream's.
//
// Threads: every method runs on the owner's thread, except those said to run under the main
// loop's lock.
#pragma once

#include <pulse/pulseaudio.h>

#include <QObject>
#include <memory>

#include "audio/pulse/pulseconnection.h"
#include "audio/stream.h"

class PulseStreamBase : public iqtone::audio::AudioStream {
 public:
  PulseStreamBase(const PulseStreamBase&) = delete;
  PulseStreamBase& operator=(const PulseStreamBase&) = delete;

  // Drops what the server holds of the stream: an output's queue, so silence follows at once;
  // what an input recorded and has not yet sent.
  void flush() override;
  bool isOpen() const override { return open_; }

  const std::shared_ptr<PulseConnection>& connection() const { return connection_; }

 protected:
  // Uses connection (made here when null).
  explicit PulseStreamBase(std::shared_ptr<PulseConnection> connection);

  // For an open: true when the server cannot be reached, after starting one new attempt, so
  // that an open made once the server is back goes ahead at once.
  bool serverUnreachable();
  // Whether the stream of the current open may be made now: the server answers, has said which
  // devices of that direction it has (a device that is not there then ends the stream as gone
  // rather than as one the server refuses), and makes no stream of an earlier open any more.
  bool mayMakeStream(iqtone::audio::Direction direction) const;
  // Under the lock: the context while it is connected, else null.
  pa_context* readyContext() const;
  // Under the lock: tells the server to hold (on) or go on with a ready stream.
  void cork(bool on);

  // The connection became ready or the server has let go of earlier streams: make the stream of
  // the current open if it has none.
  virtual void startStream() = 0;
  // The server went away while open: the stream has ended.
  virtual void serverLost() = 0;

  std::shared_ptr<PulseConnection> connection_;
  // A QObject on the owner's thread: the connection's signals arrive through it, and die with it.
  std::unique_ptr<QObject> listener_;
  bool open_ = false;            // owner side
  pa_stream* stream_ = nullptr;  // under the lock

 private:
  void onConnectionChanged();
};
