/*
 * A waveOut device with no sound behind it, for tests that decide when calls fail and when buffers
 * finish. The device calls check the open state first, then ask for a scripted failure, and only
 * then change anything; their results go into a log. Written headers wait in a queue until
 * completeNext() or completeAll() hands them back as played, or reset() hands them back as
 * discarded. Log, buffers and flags live in a shared State, so a holder of that pointer can still
 * read them after the device is destroyed.
 */
#include "scriptedwaveout.h"

ScriptedWaveOut::ScriptedWaveOut() : state_(std::make_shared<State>()) {}

ScriptedWaveOut::~ScriptedWaveOut() { state_->destroyed = true; }

const char* ScriptedWaveOut::opName(Op op) {
  switch (op) {
    case Op::Open:
      return "open";
    case Op::Prepare:
      return "prepare";
    case Op::Unprepare:
      return "unprepare";
    case Op::Write:
      return "write";
    case Op::Pause:
      return "pause";
    case Op::Restart:
      return "restart";
    case Op::Reset:
      return "reset";
    case Op::Close:
      return "close";
  }
  return "?";
}

// Lets skip calls through, then fails the next count of them with code: skip 2 and count 1 fail
// the third call alone. A negative count fails until the rule is replaced, and MMSYSERR_NOERROR
// removes the rule.
void ScriptedWaveOut::setFailure(Op op, MMRESULT code, int skip, int count) {
  if (code == MMSYSERR_NOERROR) {
    rules_.erase(op);
  } else {
    rules_[op] = Rule{code, skip, count};
  }
}

void ScriptedWaveOut::setErrorText(MMRESULT code, const QString& text) { texts_[code] = text; }

// Uses up one step of the rule per call. Callers ask only after their own state checks, so a call
// refused for a closed device or a queued header does not count against skip or count.
MMRESULT ScriptedWaveOut::scripted(Op op) {
  auto it = rules_.find(op);
  if (it == rules_.end()) return MMSYSERR_NOERROR;
  Rule& rule = it->second;
  if (rule.skip > 0) {
    --rule.skip;
    return MMSYSERR_NOERROR;
  }
  // A spent rule stays in the map at zero and lets calls pass; a negative count gets by both tests
  // and is not counted down.
  if (rule.count == 0) return MMSYSERR_NOERROR;
  if (rule.count > 0) --rule.count;
  return rule.code;
}

// Passes result through, so callers can log and return in one statement; a successful write reads
// "write 0".
MMRESULT ScriptedWaveOut::logged(Op op, MMRESULT result) {
  state_->log << QStringLiteral("%1 %2").arg(QLatin1String(opName(op))).arg(result);
  return result;
}

void ScriptedWaveOut::give(WAVEHDR* header, bool played) {
  // The flags change before the message is posted, so its receiver finds the header done and out
  // of the queue.
  header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  (played ? state_->played : state_->discarded)
      .emplace_back(reinterpret_cast<const char*>(header->lpData),
                    static_cast<qsizetype>(header->dwBufferLength));
  state_->log << (played ? QStringLiteral("done") : QStringLiteral("done-reset"));
  PostWaveOutMessage(notify_, MM_WOM_DONE, state_->handle, header);
}

// Hands back the oldest header; false when closed, paused or empty, which is also what ends
// completeAll().
bool ScriptedWaveOut::completeNext() {
  if (!state_->open || state_->paused || queue_.empty()) return false;
  WAVEHDR* header = queue_.front();
  queue_.pop_front();
  give(header, true);
  return true;
}

int ScriptedWaveOut::completeAll() {
  int n = 0;
  while (completeNext()) ++n;
  return n;
}

MMRESULT ScriptedWaveOut::open(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX& format,
                               QObject* notify) {
  if (state_->open) return logged(Op::Open, MMSYSERR_ALLOCATED);
  // A scripted failure returns before the state or *handle is touched.
  if (MMRESULT r = scripted(Op::Open)) return logged(Op::Open, r);
  state_->open = true;
  state_->paused = false;
  state_->deviceId = deviceId;
  state_->format = format;
  state_->handle = NewWaveOutHandle();
  ++state_->opens;
  notify_ = notify;
  *handle = state_->handle;
  PostWaveOutMessage(notify_, MM_WOM_OPEN, state_->handle);
  return logged(Op::Open, MMSYSERR_NOERROR);
}

MMRESULT ScriptedWaveOut::prepare(WAVEHDR* header) {
  if (!state_->open) return logged(Op::Prepare, MMSYSERR_INVALHANDLE);
  if (MMRESULT r = scripted(Op::Prepare)) return logged(Op::Prepare, r);
  header->dwFlags |= WHDR_PREPARED;
  return logged(Op::Prepare, MMSYSERR_NOERROR);
}

MMRESULT ScriptedWaveOut::unprepare(WAVEHDR* header) {
  if (!state_->open) return logged(Op::Unprepare, MMSYSERR_INVALHANDLE);
  // A queued header is refused until it has been given back, by completion or reset().
  if (header->dwFlags & WHDR_INQUEUE) return logged(Op::Unprepare, WAVERR_STILLPLAYING);
  if (MMRESULT r = scripted(Op::Unprepare)) return logged(Op::Unprepare, r);
  header->dwFlags &= ~WHDR_PREPARED;
  return logged(Op::Unprepare, MMSYSERR_NOERROR);
}

MMRESULT ScriptedWaveOut::write(WAVEHDR* header) {
  if (!state_->open) return logged(Op::Write, MMSYSERR_INVALHANDLE);
  if (!(header->dwFlags & WHDR_PREPARED)) return logged(Op::Write, WAVERR_UNPREPARED);
  if (MMRESULT r = scripted(Op::Write)) return logged(Op::Write, r);
  // Clearing WHDR_DONE lets a prepared header be written again after it comes back.
  header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  state_->written.emplace_back(reinterpret_cast<const char*>(header->lpData),
                               static_cast<qsizetype>(header->dwBufferLength));
  state_->writtenHeaders.push_back(header);
  state_->writtenWhilePaused.push_back(state_->paused);
  // The queue keeps the pointer itself, so the header must outlive its time here.
  queue_.push_back(header);
  return logged(Op::Write, MMSYSERR_NOERROR);
}

MMRESULT ScriptedWaveOut::pause() {
  if (!state_->open) return logged(Op::Pause, MMSYSERR_INVALHANDLE);
  if (MMRESULT r = scripted(Op::Pause)) return logged(Op::Pause, r);
  state_->paused = true;
  return logged(Op::Pause, MMSYSERR_NOERROR);
}

MMRESULT ScriptedWaveOut::restart() {
  if (!state_->open) return logged(Op::Restart, MMSYSERR_INVALHANDLE);
  if (MMRESULT r = scripted(Op::Restart)) return logged(Op::Restart, r);
  state_->paused = false;
  return logged(Op::Restart, MMSYSERR_NOERROR);
}

MMRESULT ScriptedWaveOut::reset() {
  if (!state_->open) return logged(Op::Reset, MMSYSERR_INVALHANDLE);
  if (MMRESULT r = scripted(Op::Reset)) return logged(Op::Reset, r);
  // Logged ahead of the loop, so "reset 0" precedes the "done-reset" lines it causes. A paused
  // device stays paused.
  logged(Op::Reset, MMSYSERR_NOERROR);
  while (!queue_.empty()) {
    WAVEHDR* header = queue_.front();
    queue_.pop_front();
    give(header, false);
  }
  return MMSYSERR_NOERROR;
}

MMRESULT ScriptedWaveOut::close() {
  if (!state_->open) return logged(Op::Close, MMSYSERR_INVALHANDLE);
  // Closing needs an empty queue: complete the headers or reset() first.
  if (!queue_.empty()) return logged(Op::Close, WAVERR_STILLPLAYING);
  if (MMRESULT r = scripted(Op::Close)) return logged(Op::Close, r);
  state_->open = false;
  state_->paused = false;
  PostWaveOutMessage(notify_, MM_WOM_CLOSE, state_->handle);
  return logged(Op::Close, MMSYSERR_NOERROR);
}

QString ScriptedWaveOut::errorText(MMRESULT code) const {
  auto it = texts_.find(code);
  return it != texts_.end() ? it->second : WaveOutErrorText(code);
}
