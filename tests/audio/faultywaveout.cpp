/*
 * Runs the real wave-out adapter over a scripted stream, adding failures a test asks for and a
 * record of what happened. Each operation named in Op asks injected() first, reaches the adapter
 * only when no failure is due, updates State on success and passes through logged(). Accepted
 * writes line up in queue_, and completeNext() or reset() takes them out again. completeNext()
 * depends on the last successful open, because the frame size comes from the format stored there.
 */
#include "faultywaveout.h"

#include <utility>

#include "audio/scripted/scriptedbackend.h"
#include "audio/soundsystem.h"

using iqtone::audio::Direction;

FaultyWaveOut::FaultyWaveOut() : state_(std::make_shared<State>()) {
  auto backend = std::make_unique<iqtone::audio::ScriptedBackend>();
  // The stream has to be fetched before the move below, which leaves backend null. stream_ is a
  // plain pointer that this class never frees.
  stream_ = backend->prepareStream(Direction::kOutput);
  std::vector<std::unique_ptr<iqtone::audio::SoundBackend>> list;
  list.push_back(std::move(backend));
  adapter_ = std::make_unique<WaveOutAdapter>(
      std::make_shared<iqtone::audio::SoundSystem>(std::move(list)));
}

FaultyWaveOut::~FaultyWaveOut() { state_->destroyed = true; }

const char* FaultyWaveOut::opName(Op op) {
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
  // Reached only by a value outside the enumeration. Without a default label, compilers can warn
  // when a new Op has no case above.
  return "?";
}

// A new rule replaces the old one for op together with its remaining counts. With skip 2 and count
// 1, two calls pass, the third fails and later ones pass again.
void FaultyWaveOut::setFailure(Op op, MMRESULT code, int skip, int count) {
  if (code == MMSYSERR_NOERROR) {
    rules_.erase(op);
  } else {
    rules_[op] = Rule{code, skip, count};
  }
}

void FaultyWaveOut::setErrorText(MMRESULT code, const QString& text) { texts_[code] = text; }

MMRESULT FaultyWaveOut::injected(Op op) {
  auto it = rules_.find(op);
  if (it == rules_.end()) return MMSYSERR_NOERROR;
  Rule& rule = it->second;
  if (rule.skip > 0) {
    --rule.skip;
    return MMSYSERR_NOERROR;
  }
  if (rule.count == 0) return MMSYSERR_NOERROR;
  // A negative count is left alone and so never runs out. A spent rule stays in the map with count
  // 0 and lets calls through.
  if (rule.count > 0) --rule.count;
  return rule.code;
}

MMRESULT FaultyWaveOut::logged(Op op, MMRESULT result) {
  state_->log << QStringLiteral("%1 %2").arg(QLatin1String(opName(op))).arg(result);
  return result;
}

std::vector<WAVEHDR*> FaultyWaveOut::queuedHeaders() const {
  // A stream that ended has had the adapter give every buffer back at once.
  std::vector<WAVEHDR*> held;
  for (WAVEHDR* header : queue_) {
    if (header->dwFlags & WHDR_INQUEUE) held.push_back(header);
  }
  return held;
}

// from must not exceed the played size, since the length is an unsigned difference. The bytes are
// copied, so the result survives later growth of the vector.
QByteArray FaultyWaveOut::playedSince(std::size_t from) const {
  const std::vector<std::uint8_t>& played = stream_->state()->played;
  return {reinterpret_cast<const char*>(played.data() + from),
          static_cast<qsizetype>(played.size() - from)};
}

// Finishes the front buffer by pulling just the bytes it still lacks. With 4-byte frames, a
// 403-byte buffer has 400 usable bytes and needs 100 frames. If it holds only 3 bytes, left is 0
// and one frame is pulled: those 4 bytes belong to the following buffer and are kept in
// frontPlayed_, so that one later needs 4 bytes less.
bool FaultyWaveOut::completeNext() {
  const auto stream = stream_->state();
  if (queuedHeaders().empty() || !stream->open || !stream->running) return false;
  const std::size_t frameBytes = state_->format.nBlockAlign;
  const WAVEHDR* front = queue_.front();
  // The adapter plays whole frames only.
  const std::size_t usable = front->dwBufferLength - front->dwBufferLength % frameBytes;
  const std::size_t left = usable - static_cast<std::size_t>(frontPlayed_.size());
  // A buffer without a whole frame is passed over by the next frame the stream asks for.
  const std::size_t frames = left > 0 ? left / frameBytes : 1;
  const std::size_t mark = stream->played.size();
  if (stream_->play(frames) == 0 && left > 0) return false;
  const QByteArray pulled = playedSince(mark);
  frontPlayed_ += pulled.left(static_cast<qsizetype>(left));
  state_->played.push_back(frontPlayed_);
  state_->log << QStringLiteral("done");
  queue_.pop_front();
  frontPlayed_ = pulled.mid(static_cast<qsizetype>(left));
  return true;
}

// The loop ends because a finished buffer is refilled only after the event loop has run, which
// does not happen in here.
int FaultyWaveOut::completeAll() {
  int n = 0;
  while (completeNext()) ++n;
  return n;
}

MMRESULT FaultyWaveOut::open(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX& format,
                             QObject* notify) {
  MMRESULT r = injected(Op::Open);
  if (r == MMSYSERR_NOERROR) r = adapter_->open(handle, deviceId, format, notify);
  // A refused open leaves State and the queue as they were; only the log shows it.
  if (r == MMSYSERR_NOERROR) {
    state_->open = true;
    state_->paused = false;
    state_->deviceId = deviceId;
    state_->format = format;
    ++state_->opens;
    queue_.clear();
    frontPlayed_.clear();
  }
  return logged(Op::Open, r);
}

MMRESULT FaultyWaveOut::prepare(WAVEHDR* header) {
  MMRESULT r = injected(Op::Prepare);
  if (r == MMSYSERR_NOERROR) r = adapter_->prepare(header);
  return logged(Op::Prepare, r);
}

MMRESULT FaultyWaveOut::unprepare(WAVEHDR* header) {
  MMRESULT r = injected(Op::Unprepare);
  if (r == MMSYSERR_NOERROR) r = adapter_->unprepare(header);
  return logged(Op::Unprepare, r);
}

MMRESULT FaultyWaveOut::write(WAVEHDR* header) {
  MMRESULT r = injected(Op::Write);
  if (r == MMSYSERR_NOERROR) r = adapter_->write(header);
  // All these lists grow together and only for accepted writes, which keeps their indices matched.
  if (r == MMSYSERR_NOERROR) {
    queue_.push_back(header);
    state_->written.emplace_back(reinterpret_cast<const char*>(header->lpData),
                                 static_cast<qsizetype>(header->dwBufferLength));
    state_->writtenHeaders.push_back(header);
    state_->writtenWhilePaused.push_back(state_->paused);
  }
  return logged(Op::Write, r);
}

MMRESULT FaultyWaveOut::pause() {
  MMRESULT r = injected(Op::Pause);
  if (r == MMSYSERR_NOERROR) r = adapter_->pause();
  if (r == MMSYSERR_NOERROR) state_->paused = true;
  return logged(Op::Pause, r);
}

MMRESULT FaultyWaveOut::restart() {
  MMRESULT r = injected(Op::Restart);
  if (r == MMSYSERR_NOERROR) r = adapter_->restart();
  if (r == MMSYSERR_NOERROR) state_->paused = false;
  return logged(Op::Restart, r);
}

MMRESULT FaultyWaveOut::reset() {
  MMRESULT r = injected(Op::Reset);
  if (r == MMSYSERR_NOERROR) r = adapter_->reset();
  // Logged before the loop so that "reset 0" stands ahead of its "done-reset" lines. Each
  // discarded entry is the whole buffer, even when the stream had already pulled part of the front
  // one.
  logged(Op::Reset, r);
  if (r == MMSYSERR_NOERROR) {
    for (const WAVEHDR* header : queue_) {
      state_->discarded.emplace_back(reinterpret_cast<const char*>(header->lpData),
                                     static_cast<qsizetype>(header->dwBufferLength));
      state_->log << QStringLiteral("done-reset");
    }
    queue_.clear();
    frontPlayed_.clear();
  }
  return r;
}

MMRESULT FaultyWaveOut::close() {
  MMRESULT r = injected(Op::Close);
  if (r == MMSYSERR_NOERROR) r = adapter_->close();
  if (r == MMSYSERR_NOERROR) {
    state_->open = false;
    state_->paused = false;
  }
  return logged(Op::Close, r);
}

QString FaultyWaveOut::errorText(MMRESULT code) const {
  const auto it = texts_.find(code);
  return it != texts_.end() ? it->second : adapter_->errorText(code);
}
