// What a remote client drives: the playback component, the supervisor that keeps it playing and
// holds the output device, and the one generator they play. The window owns these, or the
// headless program does; a client takes the generator the way the test bench does.
#pragma once

#include <QList>
#include <QString>
#include <cstdint>

#include "dsp/precise.h"

class PlaybackSupervisor;
class TAudioOut;
class TGeneratorControl;

struct GeneratorRig {
  TAudioOut** audio = nullptr;  // the variable that holds the playback component
  PlaybackSupervisor* supervisor = nullptr;
  TGeneratorControl* generator = nullptr;

  // START and STOP, as the window's buttons do them.
  void Start() const;
  void Stop() const;
  bool Playing() const;
  // Frames made but not yet given to the sound server or card (in buffers still queued).
  std::uint64_t UnplayedFrames() const;

  // A device by its name or description ("default" or empty: the system's default); false
  // when there is no such device.
  bool ChooseOutputDevice(const QString& name) const;
  QString OutputDevice() const;
};

// The test bench's start state: 48000 frames/s, s16, tone 1 at 1 kHz and -6 dBFS, tone 2 at
// -1 kHz switched off, no correction, no dither.
iqtone::dsp::PreciseSettings BenchStartSettings();
