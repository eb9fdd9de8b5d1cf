// What the device tests hand a wave-out device and what they get back: a 16-bit stereo format
// and a receiver that keeps every notification in the order it was delivered.
#pragma once

#include <QEvent>
#include <QObject>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "audio/waveout.h"

inline WAVEFORMATEX Stereo16(std::uint32_t rate) {
  WAVEFORMATEX f;
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 2;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 4;
  f.nAvgBytesPerSec = 4 * rate;
  return f;
}

class Receiver : public QObject {
 public:
  struct Note {
    std::uint32_t message;
    HWAVEOUT handle;
    WAVEHDR* header;
  };
  std::vector<Note> notes;
  std::size_t count(std::uint32_t message) const {
    return static_cast<std::size_t>(std::count_if(
        notes.begin(), notes.end(), [&](const Note& n) { return n.message == message; }));
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() != WaveOutEvent::eventType()) return QObject::event(e);
    const auto* w = static_cast<const WaveOutEvent*>(e);
    notes.push_back({w->message(), w->handle(), w->header()});
    return true;
  }
};
