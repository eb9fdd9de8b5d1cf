// Devices made by a program for other programs to choose (a null sink of the sound server that
// another program plays into, its monitor that another records from), as a backend may offer
// them: SoundBackend::virtualDevices() is null for a backend that cannot.
//
// Each one is marked as made by iqtone and by which process, so that one left behind by a
// process that ended without removing it (a crash, a kill) is found and removed by the next
// sweep; a device that is not marked is never touched. Owner's thread only; these calls wait for
// the server (command line only, never on a playback path).
#pragma once

#include <cstdint>
#include <string>

namespace iqtone::audio {

class VirtualDevices {
 public:
  // What a made device is called in each direction (a stream opens on these names).
  struct Made {
    std::string output;  // what a program plays into
    std::string input;   // what a program records: what output received
  };

  virtual ~VirtualDevices() = default;
  // Makes the device NAME at rate, described as description in mixers. False, with a line in
  // error, when a device of that name is there already (nothing is changed) or the server
  // refuses it.
  virtual bool makeDevice(const std::string& name, const std::string& description,
                          std::int32_t rate, Made& made, std::string& error) = 0;
  // Removes what makeDevice made (nothing else). Safe to call when nothing was made.
  virtual void removeDevice() = 0;
  // Removes the devices marked as iqtone's whose process is no longer running; returns how many.
  virtual int sweepLeftBehind() = 0;
};

}  // namespace iqtone::audio
