// What the RtAudio output and input streams share: finding the device on ALSA (the fallback when
// no sound server can be reached), opening and starting RtAudio on it, and ending it. Each
// direction brings its own data callback.
//
// Threads: every method runs on the owner's thread. RtAudio's own thread runs the data callback
// from the open on; while the stream is held, the callback is not called (an output plays
// silence, an input drops what it records).
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>

#include "audio/stream.h"

class RtAudio;

class RtAudioStream : public iqtone::audio::AudioStream {
 public:
  // The name the sound server shows for the program's stream.
  static constexpr const char* kClientName = "iqtone";

  ~RtAudioStream() override;
  RtAudioStream(const RtAudioStream&) = delete;
  RtAudioStream& operator=(const RtAudioStream&) = delete;

  // A named device is looked for on each interface in turn, by RtAudio's name or description.
  bool open(const iqtone::audio::StreamConfig& config, iqtone::audio::StreamCallback* callback,
            EventHandler onEvent) override;
  void start() override;
  void pause() override;
  void flush() override {}  // RtAudio holds no more than a few periods
  void close() override;

  bool isOpen() const override { return rt_ != nullptr && !ended_; }
  std::string lastError() const override { return lastDetail_.toStdString(); }
  iqtone::audio::StreamError lastErrorKind() const override { return lastErrorKind_; }

  // The API of the current open ("pulse" or "alsa"), empty while closed.
  QString apiName() const { return apiName_; }
  // RtAudio's name for the device of the current open; empty while closed.
  QString openDeviceName() const { return openName_; }
  // The sound library's own message for the last failure, for diagnostics.
  QString lastDetail() const { return lastDetail_; }
  iqtone::audio::Direction direction() const { return direction_; }

  // RtAudio's thread: RtAudio met an error (a device that no longer answers, an overrun...)
  // while it ran the data callback of the stream marked by MarkAudioThread on this thread.
  virtual void audioError() noexcept {}

 protected:
  // The data callback RtAudio calls, with this stream as its user data.
  using DataCallback = int (*)(void* output, void* input, unsigned int frames, double streamTime,
                               unsigned int status, void* self);
  RtAudioStream(iqtone::audio::Direction direction, DataCallback dataCallback);

  // Owner's thread, before RtAudio's thread starts: what the callback needs for this open.
  virtual void prepare() {}
  // RtAudio's thread, from the data callback: errors RtAudio meets on this thread are this
  // stream's.
  static void MarkAudioThread(RtAudioStream* stream) noexcept;

  iqtone::audio::StreamError openStream(int api, unsigned int deviceId, bool byId);
  // Opens the device named deviceName_ on api (the default when empty, or not there and
  // falling back).
  iqtone::audio::StreamError openNamed(int api);
  iqtone::audio::StreamError startStream();
  void closeStream();
  // Ends the stream of rt, its callback thread included.
  static void EndStream(RtAudio& rt);
  // The index of ALSA in the list of interfaces openStream takes.
  static int AlsaApi();
  static const char* AlsaApiName();

  // Owner's side.
  std::unique_ptr<RtAudio> rt_;
  std::unique_ptr<QObject> context_;  // for events posted to the owner's thread
  EventHandler onEvent_;
  iqtone::audio::StreamConfig config_;
  QString deviceName_;
  bool fallBack_ = false;
  QString lastDetail_;
  iqtone::audio::StreamError lastErrorKind_ = iqtone::audio::StreamError::kNone;
  QString openName_;
  bool onDefault_ = false;
  bool openDefault_ = false;  // the current open plays on the default
  bool ended_ = false;        // the stream has ended on its own

  // Shared.
  iqtone::audio::StreamCallback* callback_ = nullptr;
  std::atomic<bool> running_{false};

  // Audio side (set while RtAudio's thread is not running).
  std::size_t frameBytes_ = 4;
  bool widen24_ = false;  // 24-bit samples travel in 32 bits (see Widens24)

 private:
  iqtone::audio::Direction direction_;
  DataCallback dataCallback_;
  QString apiName_;
};
