// The life of one chosen input of the sound system, for a display or a remote client on the GUI
// thread: the record stream opened on the source, opened again once a second while the server
// or the source is away (and at once when the server's news says it is back), and the frames it
// recorded handed from the server's thread through a lock-free queue into a FrameRing that the
// GUI thread reads. What goes wrong is said in one line; frames the server lost, and frames the
// GUI thread was too late to take, are counted, never hidden.
//
// The frames are kept as 32-bit float stereo: every integer format a source can run in fits in
// it without a change of value, so what is measured is what the source delivered.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/stream.h"
#include "dsp/framering.h"
#include "dsp/sampleformat.h"

namespace iqtone::audio {
class CaptureQueue;
class SoundSystem;
}  // namespace iqtone::audio

class InputSession : public QObject {
  Q_OBJECT

 public:
  static constexpr iqtone::dsp::SampleFormat kFormat = iqtone::dsp::SampleFormat::kF32;
  // What the ring keeps: 10.9 s at 48000 frames/s, 1.4 s at 384000.
  static constexpr std::size_t kKeptFrames = std::size_t{1} << 19;
  static constexpr int kRetryMs = 1000;
  // How often the recorded frames are taken in while recording.
  static constexpr int kDrainMs = 25;

  // The recording has a sound system (so a server connection) of its own, never the output's:
  // PipeWire's PulseAudio service holds back the recorded frames of a client that also plays, and
  // sends them a second or more at a time (seen with a sink's monitor on PipeWire 0.3.65), so
  // frames that arrive now may have been recorded long before. On a connection of its own the input
  // gets its fragments as they are recorded, as any recording program does.
  explicit InputSession(QObject* parent = nullptr);
  ~InputSession() override;

  // Records name (a source's name or description; empty: the server's default input) from now
  // on while enabled; the count of lost frames starts afresh.
  void SetDevice(const QString& name);
  QString Device() const { return device_; }
  void SetEnabled(bool on);
  bool Enabled() const { return enabled_; }
  // The rate to record at (the server resamples when the source runs at another).
  void SetRate(std::int32_t rate);
  std::int32_t Rate() const { return rate_; }

  // Takes in what the server recorded so far (its timer does it too, kDrainMs apart).
  void Drain();
  // The frames recorded since the recording last began (Restarts() counts the beginnings).
  const iqtone::dsp::FrameRing& Frames() const { return ring_; }
  std::uint64_t Restarts() const { return restarts_; }
  // When the newest stretches of the recording arrived from the server, numbered as Frames()
  // numbers them (from 0 at each beginning).
  void Stamps(std::vector<iqtone::dsp::FrameStamp>& out) const;
  // Where the recording last has frames missing (lost by the server, or for want of room
  // here), by the same numbers: the first frame after them; 0 when none are.
  std::uint64_t LastGap() const;
  bool Recording() const;
  // Frames lost since the device was chosen: by the server, and for want of room here.
  std::uint64_t FramesLost() const;
  // What is wrong, in one line; empty while all is well or while not enabled.
  QString Status() const { return status_; }
  // The rate the server runs the source at, 0 until known.
  std::int32_t ServerRate() const;

  // What the recording goes through: its inputs, and whether a server is there.
  iqtone::audio::SoundSystem& System() const { return *system_; }

 signals:
  void statusChanged(const QString& text);
  void framesLostChanged(std::uint64_t frames);
  // The recording began (again): the ring holds only frames from now on.
  void restarted();
  // The list of inputs changed, or the state of what they are on.
  void sourcesChanged();

 private:
  void TryOpen();
  void Close();
  void OnEvent(const iqtone::audio::StreamEvent& event);
  void SetStatus(const QString& text);
  void Gone();
  QString Human() const;
  void NoteLost();

  std::shared_ptr<iqtone::audio::SoundSystem> system_;
  std::unique_ptr<iqtone::audio::AudioStream> stream_;
  std::unique_ptr<iqtone::audio::CaptureQueue> queue_;
  iqtone::dsp::FrameRing ring_;
  QTimer retry_;
  QTimer drain_;
  QString device_;
  bool enabled_ = false;
  std::int32_t rate_ = 48000;
  std::int32_t queueRate_ = 0;  // the rate queue_ was made for
  std::uint64_t restarts_ = 0;
  std::uint64_t lostEarlier_ = 0;  // by the opens before this one
  std::uint64_t lostShown_ = 0;
  QString status_;
  QString resampled_;  // the rate note of the open stream
};
