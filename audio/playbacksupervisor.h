// Keeps the playback going through the sound system's ups and downs, beside the window's own
// START and STOP handlers, which stay as they are: it watches the playback component, and while
// the user wants sound (from start-up or START until STOP) and the device has ended up closed, it
// starts it again the way START does, once a second and at once when the server or the device
// comes back. It also holds the choice of output device and says in one line what is wrong.
//
// Everything runs on the GUI thread, driven by a one-second timer and the sound system's change
// notifications; nothing here waits.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <vector>

#include "audio/deviceinfo.h"

class TAudioOut;
class WaveOutAdapter;
namespace iqtone::audio {
class SoundBackend;
class SoundSystem;
}  // namespace iqtone::audio

class PlaybackSupervisor : public QObject {
  Q_OBJECT

 public:
  // ownerRef: the variable that holds the playback component (the window's AudioOut1). The
  // component gets its device here if it has none yet: the wave-out adapter over a sound system
  // of its own (MakeSoundSystem). device: the output device wanted for this run (a sink's name or
  // description, or an ALSA device's while there is no server; empty: the default).
  PlaybackSupervisor(TAudioOut** ownerRef, const QString& device, QObject* parent = nullptr);
  // The same for a component already playing on `adapter` (its device, made by the caller).
  PlaybackSupervisor(TAudioOut** ownerRef, WaveOutAdapter* adapter, const QString& device,
                     QObject* parent = nullptr);
  ~PlaybackSupervisor() override;

  // The user asked for sound (START) or silence (STOP); call after the window's handler ran.
  void started();
  void stopped();
  // Whether the user wants sound (from start-up or START until STOP).
  bool wanted() const { return wanted_; }

  // The devices to choose from, "System default" first (empty name): the server's, or ALSA's
  // while no server has ever answered; then those of the backends reached by name.
  std::vector<iqtone::audio::DeviceInfo> outputDevices() const;
  // The device chosen (empty: the default), as given.
  QString outputDevice() const { return chosen_; }
  // Plays on name from now on, moving the sound there at once.
  void chooseOutputDevice(const QString& name);
  // What is wrong, in one line; empty while all is well.
  QString status() const { return status_; }
  // The device made here, while the component still plays on it; null otherwise (a component
  // that came with a device of its own, which says nothing about itself).
  WaveOutAdapter* adapter() const;

 signals:
  void statusChanged(const QString& text);
  // Each change of the status as the lines a log without a status line says, in order: the
  // status itself, first letter small ("no sound server — retrying"); "playing again" when a
  // fault clears; and when a resampling note clears, that the server no longer resamples.
  void said(const QString& line);
  void outputDevicesChanged();
  void wantedChanged(bool wanted);

 private:
  // What made the supervisor look: its timer, news from the connection, or START / STOP.
  enum class Trigger { Tick, Change, User };
  // Looks at the playback, says what is wrong, and starts it again when it should play.
  void check(Trigger trigger);
  void restart();
  // A fault stops or misplaces the sound; a note only says how it plays.
  enum class StatusKind { kNone, kFault, kNote };
  void setStatus(const QString& text, StatusKind kind);
  void sayChange(StatusKind was, StatusKind now);
  // Follows the sound system of the adapter made or given.
  void watch();
  bool listsAlsa() const;
  // The backend whose state the line speaks of: the one the choice goes to, or the server while
  // the sound is on the card; null when the build has none.
  iqtone::audio::SoundBackend* watched() const;

  TAudioOut** ownerRef_;
  QTimer timer_;
  WaveOutAdapter* adapter_ = nullptr;  // owned by the component
  std::shared_ptr<iqtone::audio::SoundSystem> system_;
  bool wanted_ = true;
  QString chosen_;       // as the user gave it: a sink's name or description
  QString chosenHuman_;  // its description once seen, for messages
  bool seenChosen_ = false;
  bool noServerSeen_ = false;  // the connection found no server at least once
  QString status_;
  StatusKind statusKind_ = StatusKind::kNone;
};
