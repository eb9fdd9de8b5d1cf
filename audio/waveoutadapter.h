// The classic wave-out device, on an output stream of the sound system (which picks the server or
// the card at each open, see soundsystem.h): it holds the queue of written buffers,
// and the stream's data callback (pull) copies the frames out of them in order. A buffer copied
// to its end wakes the GUI thread, which gives it back (WHDR_DONE, MM_WOM_DONE). A stream that
// ends on its own (server or device gone) has every queued buffer given back in order and the
// writes refused with a code that says why, until the close.
//
// Threads: every wave-out call runs on the thread that owns the notification target (the GUI
// thread); pull runs on the stream's audio thread. The two sides meet in two single-producer /
// single-consumer rings of buffers (written ones one way, finished ones the other). Only handing
// the whole queue back takes the copying state over, for the moment that takes; a pull that finds
// it taken delivers nothing instead of waiting.
//
// The stream runs while something has been written since the open or the last reset and the
// output is not paused; otherwise it is held, so an empty queue before the first write or after
// a reset is no underrun.
//
// Device numbers count the outputs of the server the sound plays through, as the classic
// interface counts its devices; the error texts say what happened to the server or the device.
//
// Loss: when the server goes away or the stream's device disappears, the device gives every
// queued buffer back in order, refuses further writes with an error code whose text says what
// happened, and waits to be closed.
//
// A direct source (setDirectSource) takes the queue's place in pull: it makes the frames on the
// audio thread, the queue only moves on at the same pace (its buffers come back as though
// played), and the hand-over each way is the source's crossfade with the queue's own frames.
// Buffers carry the count of setDirectSource calls they were written under, so after the source
// is let go only those written since play.
#pragma once

#include <QPointer>
#include <QString>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "audio/directoutput.h"
#include "audio/directsource.h"
#include "audio/guiwakeup.h"
#include "audio/spscring.h"
#include "audio/stream.h"
#include "audio/waveout.h"

namespace iqtone::audio {
class SoundSystem;
}

class WaveOutAdapter : public WaveOutDevice,
                       public iqtone::audio::DirectOutput,
                       private iqtone::audio::StreamCallback {
 public:
  // At most this many buffers can be queued at once.
  static constexpr std::size_t kMaxQueued = 64;
  // The highest rate it opens (what the server and RtAudio take).
  static constexpr std::uint32_t kMaxRate = 384000;

  // Why the last open ended without being asked to.
  enum class Loss { None, ServerGone, DeviceGone, Failed };

  // Plays through system (MakeSoundSystem() when null).
  explicit WaveOutAdapter(std::shared_ptr<iqtone::audio::SoundSystem> system = nullptr);
  ~WaveOutAdapter() override;
  WaveOutAdapter(const WaveOutAdapter&) = delete;
  WaveOutAdapter& operator=(const WaveOutAdapter&) = delete;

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
  // The pull then asks the source for every frame; the written buffers only keep their pace
  // (each comes back when its frames would have been played) and need hold nothing. A buffer
  // written while the source is set is never played.
  void setDirectSource(iqtone::audio::DirectSource* source) override;
  bool directSourceBusy() const override;

  bool isOpen() const { return open_; }
  // Set when an open ended on its own; cleared by open.
  Loss loss() const { return loss_; }
  // Times the output ran dry while playing: each a gap (see StreamInfo::underruns).
  std::uint64_t underruns() const { return stream_->info().underruns; }
  const iqtone::audio::AudioStream& stream() const { return *stream_; }
  // What the current (or else the last) open reports of itself: onFallback when it plays on the
  // card because no server was reached.
  iqtone::audio::StreamInfo info() const { return stream_->info(); }
  // What it plays through.
  iqtone::audio::SoundSystem& system() const { return *system_; }
  const std::shared_ptr<iqtone::audio::SoundSystem>& sharedSystem() const { return system_; }

  // The device for WAVE_MAPPER opens, by name or description; empty: the default. A named one
  // that is not there fails the open, or with fallBack plays on the default instead. Changing
  // it while open moves the sound at once, going on with the same queued buffers.
  void setDeviceName(const QString& name, bool fallBack);
  QString deviceName() const { return deviceName_; }
  bool deviceFallsBack() const { return fallBack_; }

 private:
  // Sets the stream's device for an open of deviceId (an index into the server's outputs;
  // WAVE_MAPPER: the one set by setDeviceName), or returns the code that refuses the open.
  MMRESULT deviceFor(std::uint32_t deviceId, iqtone::audio::StreamConfig* config);

  struct Entry {
    WAVEHDR* header = nullptr;
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    std::uint64_t epoch = 0;  // the direct source's setting it was written under
  };
  enum : int { kFree = 0, kAudio = 1, kGui = 2 };

  std::size_t pull(std::uint8_t* out, std::size_t frames) noexcept override;
  std::size_t copyOut(std::uint8_t* out, std::size_t want, bool* finishedAny);
  // Makes the next queued buffer the current one; false when none is queued.
  bool nextEntry();
  void finishCurrent(bool* finishedAny);
  std::size_t pullDirect(std::uint8_t* out, std::size_t frames, bool* finishedAny);
  // Moves past up to `bytes` bytes of buffers written for the direct source, stopping at one
  // that is to be played.
  void skipStale(std::size_t bytes, bool* finishedAny);
  bool headIsLive();
  void onStreamEvent(const iqtone::audio::StreamEvent& event);
  void clearQueue();
  void drainFinished();
  void giveBack(WAVEHDR* header);
  // Gives back every buffer in the order played: finished ones, the one begun, those waiting.
  void handBackEverything();
  void takeOver();
  void handBack();

  std::shared_ptr<iqtone::audio::SoundSystem> system_;
  std::unique_ptr<iqtone::audio::AudioStream> stream_;

  // GUI side.
  GuiWakeup wakeup_;
  QPointer<QObject> target_;
  HWAVEOUT handle_ = 0;
  bool open_ = false;
  bool paused_ = false;
  bool hasData_ = false;      // written since the open or the last reset
  std::size_t inFlight_ = 0;  // written and not yet given back
  QString deviceName_;
  bool fallBack_ = false;
  Loss loss_ = Loss::None;
  MMRESULT lostCode_ = MMSYSERR_NOERROR;  // what writes answer once the stream has ended
  std::uint64_t epoch_ = 0;               // one more at each setDirectSource

  // Shared.
  SpscRing<Entry, kMaxQueued> pending_;      // GUI -> audio
  SpscRing<WAVEHDR*, kMaxQueued> finished_;  // audio -> GUI
  std::atomic<int> owner_{kFree};
  std::atomic<iqtone::audio::DirectSource*> direct_{nullptr};
  std::atomic<std::uint64_t> liveFrom_{0};  // buffers of this epoch on are played
  std::atomic<bool> directBusy_{false};

  // Audio side (the GUI touches it only between takeOver and handBack, or while closed).
  Entry current_;
  bool hasCurrent_ = false;
  std::size_t offset_ = 0;
  std::size_t usable_ = 0;
  std::size_t frameBytes_ = 4;
  iqtone::audio::DirectSource* playing_ = nullptr;
  bool handingBack_ = false;
  bool fresh_ = true;  // no pull since the open
};

// The stream format of a wave-out format (which IsPlayableFormat accepts).
iqtone::audio::StreamFormat StreamFormatOf(const WAVEFORMATEX& format);
// The wave-out code for a failed open of a stream.
MMRESULT WaveOutCodeOf(iqtone::audio::StreamError error);
