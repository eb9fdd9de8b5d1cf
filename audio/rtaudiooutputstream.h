// An output stream through RtAudio: the PulseAudio API first (so PipeWire's PulseAudio service
// works too), then ALSA; or ALSA alone, as the fallback when no sound server can be reached.
//
// Threads: every method runs on the owner's thread (the GUI thread). RtAudio's own thread runs
// the audio callback, which pulls the frames straight into RtAudio's buffer and, where RtAudio
// takes another layout, converts them there in place; it allocates nothing and waits for
// nothing. RtAudio runs from the open on; while the stream is held, its callback plays silence.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

#include "audio/stream.h"

class RtAudio;

class RtAudioOutputStream : public iqtone::audio::AudioStream {
 public:
  // The name the sound server shows for the program's stream.
  static constexpr const char* kClientName = "iqtone";
  // Which of the sound system's interfaces an open may use.
  enum class Apis { PulseThenAlsa, AlsaOnly };

  explicit RtAudioOutputStream(Apis apis = Apis::PulseThenAlsa);
  ~RtAudioOutputStream() override;
  RtAudioOutputStream(const RtAudioOutputStream&) = delete;
  RtAudioOutputStream& operator=(const RtAudioOutputStream&) = delete;

  // A named device is looked for on each interface in turn, by RtAudio's name or description.
  bool open(const iqtone::audio::StreamConfig& config, iqtone::audio::StreamCallback* callback,
            EventHandler onEvent) override;
  void start() override;
  void pause() override;
  void flush() override {}  // RtAudio holds no more than a few periods
  void close() override;
  // On ALSA, moves the sound at once; one that is not there plays on the default. If neither the
  // new device nor the default opens, the stream ends (kFailed).
  void setDevice(const std::string& device, bool fallBackToDefault) override;

  bool isOpen() const override { return rt_ != nullptr && !ended_; }
  iqtone::audio::StreamInfo info() const override;
  std::string lastError() const override { return lastDetail_.toStdString(); }
  iqtone::audio::StreamError lastErrorKind() const override { return lastErrorKind_; }

  // The API of the current open ("pulse" or "alsa"), empty while closed.
  QString apiName() const { return apiName_; }
  // RtAudio's name for the device of the current open; empty while closed.
  QString openDeviceName() const { return openName_; }
  // The sound library's own message for the last failure, for diagnostics.
  QString lastDetail() const { return lastDetail_; }

 private:
  static int Callback(void* output, void* input, unsigned int frames, double streamTime,
                      unsigned int status, void* self);
  void render(std::uint8_t* out, unsigned int frames);
  iqtone::audio::StreamError openStream(int api, unsigned int deviceId, bool byId);
  // Opens the device named deviceName_ on api (the default when empty, or not there and
  // falling back).
  iqtone::audio::StreamError openNamed(int api);
  iqtone::audio::StreamError startStream();
  void closeStream();
  bool moveTo(const QString& name);
  // Ends the stream of rt, its callback thread included.
  static void EndStream(RtAudio& rt);

  // Owner's side.
  Apis apis_;
  std::unique_ptr<RtAudio> rt_;
  std::unique_ptr<QObject> context_;  // for events posted to the owner's thread
  EventHandler onEvent_;
  iqtone::audio::StreamConfig config_;
  QString deviceName_;
  bool fallBack_ = false;
  QString apiName_;
  QString lastDetail_;
  iqtone::audio::StreamError lastErrorKind_ = iqtone::audio::StreamError::kNone;
  QString openName_;
  bool onDefault_ = false;
  bool openDefault_ = false;  // the current open plays on the default
  bool ended_ = false;        // a move found nothing to play on

  // Shared.
  iqtone::audio::StreamCallback* callback_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> underruns_{0};

  // Audio side (set while RtAudio's thread is not running).
  std::size_t frameBytes_ = 4;
  bool unsigned8_ = false;
  bool widen24_ = false;  // 24-bit samples go out in 32 bits (see Widens24)
};
