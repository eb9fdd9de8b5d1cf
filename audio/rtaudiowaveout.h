// The wave-out device on the system's sound server, through RtAudio: the PulseAudio API first
// (so PipeWire's PulseAudio service works too), then ALSA.
//
// Threads: every operation runs on the thread that owns the notification target (the GUI
// thread). RtAudio's own thread runs the audio callback, which only copies frames out of the
// written buffers in order. The two sides meet in two single-producer/single-consumer rings of
// header pointers (written buffers one way, finished buffers the other), so neither waits for the
// other while playing. A finished buffer wakes the GUI thread through an eventfd; the GUI side
// then posts its MM_WOM_DONE. Only reset takes the callback's state over, for the moment it takes
// to hand the queue back; a callback that finds it taken outputs silence instead of waiting.
#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <atomic>
#include <cstddef>
#include <memory>

#include "audio/guiwakeup.h"
#include "audio/spscring.h"
#include "audio/waveout.h"

class RtAudio;

class RtAudioWaveOut : public WaveOutDevice {
 public:
  // The name the sound server shows for the program's stream.
  static constexpr const char* kClientName = "iqtone";
  // At most this many buffers can be queued at once.
  static constexpr std::size_t kMaxQueued = 64;

  // Which of the sound system's interfaces an open may use.
  enum class Apis { PulseThenAlsa, AlsaOnly };

  // An output device on ALSA: RtAudio's name for it, which identifies it, and the name people
  // know it by.
  struct Output {
    QString name;
    QString description;
    bool operator==(const Output&) const = default;
  };
  // RtAudio's output devices on ALSA, in its order. ALSA's "default" is left out: it is what an
  // open of the default plays on, the "System default" of every device list.
  // inUse: the device of an open of ours, listed even though it cannot be probed while held.
  static QList<Output> AlsaOutputs(const QString& inUse = QString());

  explicit RtAudioWaveOut(Apis apis = Apis::PulseThenAlsa);
  ~RtAudioWaveOut() override;
  RtAudioWaveOut(const RtAudioWaveOut&) = delete;
  RtAudioWaveOut& operator=(const RtAudioWaveOut&) = delete;

  MMRESULT open(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX& format,
                QObject* notify) override;
  MMRESULT prepare(WAVEHDR* header) override;
  MMRESULT unprepare(WAVEHDR* header) override;
  MMRESULT write(WAVEHDR* header) override;
  MMRESULT pause() override;
  MMRESULT restart() override;
  MMRESULT reset() override;
  MMRESULT close() override;
  QString errorText(MMRESULT code) const override;

  // The output device for WAVE_MAPPER opens on ALSA, by RtAudio's name or by description; empty:
  // ALSA's default. One that is not there plays on the default instead. Changing it while open
  // on ALSA moves the sound there at once: the queue goes on where it was on the new device, and
  // what the old one still held (a few periods) is dropped. If neither the new device nor the
  // default opens, every queued buffer is given back and writes fail until the close.
  void setDeviceName(const QString& name);
  QString deviceName() const { return deviceName_; }
  // The current open plays on the default because the named device was not there.
  bool onDefaultInstead() const { return onDefault_; }
  // RtAudio's name for the device of the current open; empty while closed.
  QString openDeviceName() const { return openName_; }

  // Audio callbacks that found the queue empty while the output was running (not paused, and
  // something had been written since the open or the last reset): each is a gap of silence.
  std::uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
  // The API of the current open ("pulse" or "alsa"), empty while closed.
  QString apiName() const { return apiName_; }
  // The sound library's own message for the last failure, for diagnostics.
  QString lastDetail() const { return lastDetail_; }

 private:
  struct Entry {
    WAVEHDR* header = nullptr;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
  };
  enum : int { kFree = 0, kAudio = 1, kGui = 2 };

  static int Callback(void* output, void* input, unsigned int frames, double streamTime,
                      unsigned int status, void* self);
  void render(std::uint8_t* out, unsigned int frames);
  MMRESULT openStream(int api, std::uint32_t deviceId, bool byIndex);
  // Opens the device named deviceName_ on api (the default when empty or not there).
  MMRESULT openNamed(int api);
  MMRESULT startStream();
  void closeStream();
  // Ends the stream of rt, its callback thread included.
  static void EndStream(RtAudio& rt);
  void drainFinished();
  void giveBack(WAVEHDR* header);
  void takeOver();
  void handBack();

  // GUI side.
  Apis apis_;
  std::unique_ptr<RtAudio> rt_;
  GuiWakeup wakeup_;
  QPointer<QObject> target_;
  HWAVEOUT handle_ = 0;
  WAVEFORMATEX format_;
  std::size_t inFlight_ = 0;  // written and not yet given back
  QString apiName_;
  QString lastDetail_;
  QString deviceName_;
  QString openName_;
  bool onDefault_ = false;
  bool openDefault_ = false;          // the current open plays on the default
  MMRESULT lost_ = MMSYSERR_NOERROR;  // why writes fail after a move found no device to play on

  // Shared.
  SpscRing<Entry, kMaxQueued> pending_;      // GUI -> audio
  SpscRing<WAVEHDR*, kMaxQueued> finished_;  // audio -> GUI
  std::atomic<int> owner_{kFree};
  std::atomic<bool> paused_{false};
  std::atomic<bool> started_{false};
  std::atomic<std::uint64_t> underruns_{0};

  // Audio side (the GUI touches it only between takeOver and handBack, or while closed).
  Entry current_;
  bool hasCurrent_ = false;
  std::size_t offset_ = 0;
  std::size_t usable_ = 0;
  std::size_t frameBytes_ = 4;
  bool unsigned8_ = false;
  bool widen24_ = false;  // 24-bit samples go out in 32 bits (see Widens24)
};
