// What a remote client drives: the playback component, the supervisor that keeps it playing and
// holds the output device, and the one generator they play. The window owns these, or the
// headless program does, both wired by Wire; a client takes the generator the way the test bench
// does.
#pragma once

#include <QList>
#include <QString>
#include <cstdint>

#include "dsp/precise.h"

class PlaybackSupervisor;
class QObject;
class TAudioOut;
class TGeneratorControl;

struct GeneratorRig {
  TAudioOut** audio = nullptr;  // the variable that holds the playback component
  PlaybackSupervisor* supervisor = nullptr;
  TGeneratorControl* generator = nullptr;

  // Makes the playback component in *audio in the classic stream's layout (buffers of 5500
  // frames of 16-bit stereo at 48000 frames/s), paused until started; a supervisor that keeps
  // it playing on device (a name or description; empty: the default); and the generator it
  // fills from. All three are children of owner (nullptr: none; TearDown deletes them).
  static GeneratorRig Wire(TAudioOut** audio, const QString& device, QObject* owner);
  // Deletes the three in the one safe order: the supervisor first, so that nothing restarts
  // the playback meanwhile; then the playback component, which stops the device while the
  // generator it fills from still exists; the generator last. *audio is left null.
  void TearDown() const;

  // START and STOP, as the window's buttons do them.
  void Start() const;
  void Stop() const;
  bool Playing() const;
  // Frames made but not yet given to the sound server or card (in buffers still queued).
  std::uint64_t UnplayedFrames() const;

  // A device by its name or description ("default" or empty: the system's default); false
  // when there is no such device.
  bool ChooseOutputDevice(const QString& name) const;
  // The device the sound goes to: the one chosen, or the default (empty) while the one chosen
  // is not among the devices there (a --device that names none plays on the default).
  QString DevicePlaying() const;
  QString OutputDevice() const;
};

// The test bench's start state: 48000 frames/s, s16, tone 1 at 1 kHz and -6 dBFS, tone 2 at
// -1 kHz switched off, no correction, no dither.
iqtone::dsp::PreciseSettings BenchStartSettings();
