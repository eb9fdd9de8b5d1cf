// What the device of the sound system reports and is told beyond the classic wave-out
// operations, for whoever keeps it playing (the playback supervisor): the server it plays
// through, what its stream says of itself (on ALSA instead of a server, on the default instead of
// the device named), and the choice of device.
#pragma once

#include <QList>
#include <QString>
#include <memory>

#include "audio/stream.h"

class PulseConnection;

// An output device as people pick it: the name that identifies it, and the one they know.
struct NamedOutput {
  QString name;
  QString description;
  bool operator==(const NamedOutput&) const = default;
};

class OutputControl {
 public:
  virtual ~OutputControl() = default;
  // The connection to the sound server.
  virtual const std::shared_ptr<PulseConnection>& connection() const = 0;
  // What the current (or else the last) open reports of itself.
  virtual iqtone::audio::StreamInfo info() const = 0;
  // Plays on name from the next open on, and moves an open stream there at once. fallBack: a
  // server's device that is not there plays on the default instead of failing.
  virtual void chooseDevice(const QString& name, bool fallBack) = 0;
  // The devices to choose from while no server has ever answered (ALSA's, the one in use
  // included), without "System default"; none where there is no such fallback.
  virtual QList<NamedOutput> fallbackOutputs() const = 0;
};
