/*
 * Stands in for a sound device's stream, moving data only when the test calls play() or record().
 * Both need the stream open and started, and both call the owner's callback directly on the
 * caller's thread. What happens is written to the shared State, which outlives the stream if the
 * test holds it. Events take another path: they are posted and reach the owner from the event
 * loop.
 */
#include "audio/scripted/scriptedstream.h"

#include <QTimer>

using namespace iqtone::audio;

ScriptedStream::ScriptedStream(Direction direction, Gate gate)
    : direction_(direction),
      gate_(std::move(gate)),
      state_(std::make_shared<State>()),
      context_(std::make_unique<QObject>()) {}

ScriptedStream::~ScriptedStream() { close(); }

bool ScriptedStream::open(const StreamConfig& config, StreamCallback* callback,
                          EventHandler onEvent) {
  state_->log.push_back("open");
  // A second open while open is refused as busy and leaves the current one untouched.
  lastErrorKind_ = state_->open ? StreamError::kBusy : nextOpenError_;
  // Used up by this open whatever its outcome. The gate is asked only if nothing failed so far, so
  // such a failure does not use up one of the backend's.
  nextOpenError_ = StreamError::kNone;
  if (lastErrorKind_ == StreamError::kNone && gate_) lastErrorKind_ = gate_(config);
  if (lastErrorKind_ != StreamError::kNone) {
    lastError_ = "scripted failure";
    return false;
  }
  state_->config = config;
  state_->open = true;
  recording_ = false;
  state_->running = false;
  callback_ = callback;
  onEvent_ = std::move(onEvent);
  return true;
}

std::size_t ScriptedStream::play(std::size_t frames) {
  if (!state_->open || !state_->running) return 0;
  const auto frameBytes = static_cast<std::size_t>(state_->config.format.bytesPerFrame());
  scratch_.assign(frames * frameBytes, 0);
  const std::size_t got = callback_->pull(scratch_.data(), frames);
  // Keeps only what was given: of 100 frames asked at 4 bytes each, 60 given add 240 bytes and
  // count one underrun.
  state_->played.insert(state_->played.end(), scratch_.begin(),
                        scratch_.begin() + static_cast<std::ptrdiff_t>(got * frameBytes));
  if (got < frames) ++state_->underruns;
  return got;
}

bool ScriptedStream::record(const std::uint8_t* in, std::size_t frames, std::uint64_t lostBefore) {
  if (!state_->open || !state_->running) return false;
  callback_->push(in, frames, lostBefore);
  // As a card's stream: the first frames handed on say that it records.
  if (!recording_) {
    recording_ = true;
    post(StreamEventKind::kRunning);
  }
  return true;
}

void ScriptedStream::end(StreamEventKind why, StreamError error) {
  if (!state_->open) return;
  // callback_ stays set, so the owner's later close() is still logged although the stream is no
  // longer open.
  state_->open = false;
  state_->running = false;
  lastErrorKind_ = error;
  post(why);
}

void ScriptedStream::post(StreamEventKind kind) {
  // Tied to context_, which goes with the stream, so an event still waiting then is dropped and
  // this is never used after its end.
  QTimer::singleShot(0, context_.get(), [this, kind] {
    StreamEvent event;
    event.kind = kind;
    if (onEvent_) onEvent_(event);
  });
}

void ScriptedStream::start() {
  state_->log.push_back("start");
  if (state_->open) state_->running = true;
}

void ScriptedStream::pause() {
  state_->log.push_back("pause");
  state_->running = false;
}

void ScriptedStream::flush() { state_->log.push_back("flush"); }

void ScriptedStream::dataReady() { state_->log.push_back("data ready"); }

void ScriptedStream::close() {
  // Never opened or already closed: nothing is logged, so the destructor adds no second "close".
  if (callback_ == nullptr && !state_->open) return;
  state_->log.push_back("close");
  state_->open = false;
  state_->running = false;
  callback_ = nullptr;
}

void ScriptedStream::setDevice(const std::string& device, bool) {
  state_->log.push_back("device " + device);
}

StreamInfo ScriptedStream::info() const {
  StreamInfo info;
  info.deviceName = state_->config.device;
  info.underruns = state_->underruns;
  return info;
}
