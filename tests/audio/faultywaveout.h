// The production wave-out adapter over a scripted stream, with failure codes injected at the
// wave-out operations: the classic engine's tests play through the adapter the program plays
// through, and still reach the engine's answers to refusals the adapter gives only in rare
// states (a prepare, pause or close refused) or never with a text of the test's choosing.
// Stream faults (an open refused, the device or server lost) go through the stream itself:
// stream().failNextOpen, stream().end.
//
//     auto dev = std::make_unique<FaultyWaveOut>();
//     FaultyWaveOut* sw = dev.get();            // valid while the component lives
//     audioOut->setDevice(std::move(dev));      // before the first Start
//
// Nothing plays by itself. completeNext() has the stream pull the frames of the oldest queued
// buffer through the adapter, as a card takes them; the adapter then wakes the GUI thread, and its
// MM_WOM_DONE reaches the engine once the test lets the event loop run (Deliver()). A held
// stream (paused, or nothing written yet) plays nothing: completeNext() returns false then.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "audio/scripted/scriptedstream.h"
#include "audio/waveout.h"
#include "audio/waveoutadapter.h"

class FaultyWaveOut : public WaveOutDevice {
 public:
  enum class Op { Open, Prepare, Unprepare, Write, Pause, Restart, Reset, Close };

  // What the engine did, kept in a shared object so that it can still be read after the device
  // has been destroyed together with its component.
  struct State {
    bool open = false;
    bool paused = false;
    bool destroyed = false;
    std::uint32_t deviceId = 0;
    WAVEFORMATEX format;
    int opens = 0;  // successful opens
    // One line per call, in order: "<op> <result code>", e.g. "open 0", "write 33". Buffers
    // played add "done" (completeNext), those a reset gave back "done-reset".
    QStringList log;
    // The bytes of every accepted write, copied at the write, with its header and whether the
    // device was paused then (same indices).
    std::vector<QByteArray> written;
    std::vector<const WAVEHDR*> writtenHeaders;
    std::vector<bool> writtenWhilePaused;
    // The frames the stream pulled out of each buffer completeNext finished, in order.
    std::vector<QByteArray> played;
    // The bytes of every buffer a reset gave back unplayed, in order.
    std::vector<QByteArray> discarded;
  };

  FaultyWaveOut();
  ~FaultyWaveOut() override;

  // --- what the test drives ---
  bool completeNext();
  int completeAll();
  // Makes calls of op fail with code, without reaching the adapter: the first `skip` calls still
  // go through, then `count` calls fail (count < 0: every call from then on). MMSYSERR_NOERROR
  // clears the rule for op.
  void setFailure(Op op, MMRESULT code, int skip = 0, int count = -1);
  // Replaces the text that errorText gives for code.
  void setErrorText(MMRESULT code, const QString& text);
  // The stream the adapter's opens go to.
  ScriptedStream& stream() const { return *stream_; }
  const WaveOutAdapter& adapter() const { return *adapter_; }

  // --- what the test reads ---
  std::shared_ptr<State> state() const { return state_; }
  // Buffers written and neither played nor given back.
  int queued() const { return static_cast<int>(queuedHeaders().size()); }
  bool paused() const { return state_->paused; }
  bool isOpen() const { return adapter_->isOpen(); }
  std::vector<WAVEHDR*> queuedHeaders() const;

  // --- the device ---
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

  static const char* opName(Op op);

 private:
  struct Rule {
    MMRESULT code = MMSYSERR_NOERROR;
    int skip = 0;
    int count = -1;
  };
  // The injected result of the next call of op (counts the call against its rule).
  MMRESULT injected(Op op);
  MMRESULT logged(Op op, MMRESULT result);
  // The bytes of the stream's played frames from `from` on.
  QByteArray playedSince(std::size_t from) const;

  std::shared_ptr<State> state_;
  ScriptedStream* stream_ = nullptr;
  std::unique_ptr<WaveOutAdapter> adapter_;
  std::deque<WAVEHDR*> queue_;  // accepted writes not yet played or given back, oldest first
  QByteArray frontPlayed_;      // what the stream has already pulled of the oldest one
  std::map<Op, Rule> rules_;
  std::map<MMRESULT, QString> texts_;
};
