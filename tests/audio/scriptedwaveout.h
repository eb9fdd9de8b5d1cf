// A wave-out device for tests: nothing plays by itself. The test decides when each written buffer
// is finished, which operation fails with which code, and reads back what the engine did.
//
// Use it directly:
//     auto dev = std::make_unique<ScriptedWaveOut>();
//     ScriptedWaveOut* sw = dev.get();          // valid while the component lives
//     audioOut->setDevice(std::move(dev));      // before the first Start
// or, for a component made elsewhere (e.g. inside a window), through the factory:
//     std::shared_ptr<ScriptedWaveOut::State> st;
//     SetWaveOutFactory([&] {
//       auto d = std::make_unique<ScriptedWaveOut>();
//       st = d->state();                        // outlives the device
//       return d;
//     });
//     ... create the window, which starts its playback ...
//     SetWaveOutFactory({});                    // back to the real device
//
// Notifications (MM_WOM_OPEN / MM_WOM_DONE / MM_WOM_CLOSE) are posted like a real device's; they
// reach the engine only when the test lets the event loop run, e.g.
//     QCoreApplication::sendPostedEvents();
// completeNext() finishes the oldest queued buffer; the engine refills it when its MM_WOM_DONE is
// delivered. A paused device finishes nothing: completeNext() returns false then.
//
// The device behaves like a strict wave-out driver: write needs a prepared header, unprepare and
// close fail with WAVERR_STILLPLAYING while buffers are queued, operations on a closed device fail
// with MMSYSERR_INVALHANDLE, open while open fails with MMSYSERR_ALLOCATED. reset gives back every
// queued buffer in order (posting one MM_WOM_DONE each) and keeps the pause state; open starts
// unpaused.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "audio/waveout.h"

class ScriptedWaveOut : public WaveOutDevice {
 public:
  enum class Op { Open, Prepare, Unprepare, Write, Pause, Restart, Reset, Close };

  // Everything a test may want to look at, kept in a shared object so that it can still be read
  // after the device has been destroyed together with its component.
  struct State {
    bool open = false;
    bool paused = false;
    bool destroyed = false;  // the device object is gone
    std::uint32_t deviceId = 0;
    WAVEFORMATEX format;
    HWAVEOUT handle = 0;
    int opens = 0;  // successful opens
    // One line per call, in order: "<op> <result code>", with the slot-independent header
    // address left out, e.g. "open 0", "prepare 0", "write 0", "pause 0", "write 33", "reset 0",
    // "close 0". Buffers finished by the test add "done" (completeNext) or "done-reset" (reset).
    QStringList log;
    // The bytes of every buffer accepted by write, in the order written (dwBufferLength bytes
    // copied at the moment of the write).
    std::vector<QByteArray> written;
    // The header of each accepted write and whether the device was paused then (same indices).
    std::vector<const WAVEHDR*> writtenHeaders;
    std::vector<bool> writtenWhilePaused;
    // The bytes of every buffer finished by completeNext (not those given back by reset), in the
    // order they "played". Paused time plays nothing.
    std::vector<QByteArray> played;
    // The bytes of every buffer given back unplayed by reset, in order.
    std::vector<QByteArray> discarded;
  };

  ScriptedWaveOut();
  ~ScriptedWaveOut() override;

  // --- what the test drives ---

  // Finishes the oldest queued buffer: marks it done and posts its MM_WOM_DONE. False when
  // nothing is queued or the device is paused.
  bool completeNext();
  // completeNext() until it returns false; returns how many buffers finished.
  int completeAll();
  // Makes calls of op fail with code: the first `skip` calls still succeed, then `count` calls
  // fail (count < 0: every call from then on). MMSYSERR_NOERROR clears the rule for op.
  void setFailure(Op op, MMRESULT code, int skip = 0, int count = -1);
  // Replaces the text that errorText gives for code.
  void setErrorText(MMRESULT code, const QString& text);

  // --- what the test reads ---
  std::shared_ptr<State> state() const { return state_; }
  int queued() const { return static_cast<int>(queue_.size()); }
  bool paused() const { return state_->paused; }
  bool isOpen() const { return state_->open; }
  // Headers queued now, oldest first.
  std::vector<WAVEHDR*> queuedHeaders() const { return {queue_.begin(), queue_.end()}; }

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
  // The scripted result of the next call of op (counts the call against its rule).
  MMRESULT scripted(Op op);
  MMRESULT logged(Op op, MMRESULT result);
  void give(WAVEHDR* header, bool played);

  std::shared_ptr<State> state_;
  std::deque<WAVEHDR*> queue_;
  QPointer<QObject> notify_;
  std::map<Op, Rule> rules_;
  std::map<MMRESULT, QString> texts_;
};
