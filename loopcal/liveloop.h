// The loop a live calibration runs through: a playback stream on one device of the sound server
// (PulseAudio, or PipeWire's PulseAudio service; without one, the card through ALSA) and a
// record stream on another, driven by an
// event loop on the calling thread, with what is recorded gathered as it comes. The observer
// hears the loop's notes and may cancel it while it waits.
#pragma once

#include <QCoreApplication>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capturequeue.h"
#include "audio/soundsystem.h"
#include "dsp/sampleformat.h"
#include "loopcal/liveobserver.h"
#include "loopcal/player.h"
#include "measure/iq_block.h"

namespace iqtone::calibrate {

class LiveLoop {
 public:
  explicit LiveLoop(LiveObserver& observer);
  ~LiveLoop();
  LiveLoop(const LiveLoop&) = delete;
  LiveLoop& operator=(const LiveLoop&) = delete;

  // Reaches the server (else the card) and finds both devices (a name or a description; "default"
  // for the server's default). rate 0: the input's own rate when it is one the loop can run at,
  // else 48000. False with a one-line error.
  bool Connect(const std::string& output, const std::string& input, std::int32_t rate,
               std::string& error);
  std::int32_t Rate() const { return rate_; }
  // The lowest rate the server runs either device at when it is below the loop's (it resamples
  // to it and back); 0 when it is not.
  std::int32_t ResampledAt() const { return resampledAt_; }
  // Starts recording, waits until the record stream is on its device, then starts playing
  // (silence until Play).
  bool Start(dsp::SampleFormat format, std::string& error);
  // Plays a copy of clip from the next frame the device pulls (see Player::Play). The loop keeps
  // every clip it was handed until its streams are closed: a run that ends early (cancelled, a
  // stream broken) returns while the device may still be pulling the clip it plays.
  void Play(const std::vector<std::uint8_t>& clip);
  const Player& Playing() const { return *player_; }
  // Runs the event loop, taking in what is recorded, until done() holds (asked every 20 ms) or
  // timeoutMs pass: false with a one-line error on the time running out, a stream breaking or
  // the observer cancelling.
  bool RunUntil(const std::function<bool()>& done, int timeoutMs, std::string& error);
  // Runs work on a thread of its own while this one goes on taking in what is recorded: a fit at
  // a high rate can outlast the room the recording has on its way in, and the frames that found
  // it full would be missing, so that the frames counted since the stimulus no longer say where
  // in the recording a later clip arrives. work must not touch the loop. False with a one-line
  // error on a stream breaking or the observer cancelling meanwhile; work has ended either way.
  bool RunBeside(const std::function<void()>& work, std::string& error);
  // The observer cancelled the run.
  bool Cancelled() const { return cancelled_; }
  // Everything recorded since Start, as right + j left.
  const measure::IqBlock& Recorded() const { return recorded_; }
  // Frames the server lost or that were not taken in time, so far.
  std::uint64_t FramesLost() const;
  // Times the output ran dry while playing, so far: each a gap in what the loop was sent.
  std::uint64_t OutputUnderruns() const;
  void Close();

 private:
  void OnEvent(const audio::StreamEvent& e, bool output);
  void Drain();

  LiveObserver& observer_;
  std::optional<QCoreApplication> app_;
  std::shared_ptr<audio::SoundSystem> play_;
  // The recording's own: PipeWire's PulseAudio service holds back the recorded frames of a
  // client that also plays and sends them seconds at a time.
  std::shared_ptr<audio::SoundSystem> record_;
  std::string outputName_, inputName_;  // as given, for messages
  std::string sink_, source_;           // as the server names them; empty: the default
  std::int32_t rate_ = 48000;
  dsp::SampleFormat format_ = dsp::SampleFormat::kF32;
  std::unique_ptr<audio::AudioStream> out_;
  std::unique_ptr<audio::AudioStream> in_;
  std::unique_ptr<Player> player_;
  std::vector<std::unique_ptr<const std::vector<std::uint8_t>>> clips_;  // freed after the close
  std::unique_ptr<audio::CaptureQueue> queue_;
  measure::IqBlock recorded_;
  std::string error_;
  bool warnedRate_[2] = {false, false};
  std::int32_t resampledAt_ = 0;
  bool recording_ = false;  // the record stream is on its device
  bool cancelled_ = false;
};

}  // namespace iqtone::calibrate
