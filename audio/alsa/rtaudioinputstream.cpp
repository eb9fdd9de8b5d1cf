/*
 * Records through RtAudio, whose thread enters at Callback. There take drops blocks without new
 * sound, estimates lost frames by the clock and pushes the rest to the owner's callback. It leaves
 * its news in atomics and wakes onWake, which turns them into events. The wake-up must therefore
 * be open before the stream and outlast it.
 */
#include "audio/alsa/rtaudioinputstream.h"

#include <RtAudio.h>

#include <algorithm>
#include <ctime>

#include "audio/callbackobserver.h"

using namespace iqtone::audio;

namespace {

// Reads that fail one after another before the device is taken for gone (an overrun is not one).
constexpr int kFailedReadsGone = 3;

// The monotonic clock does not jump when the time of day is set, which would otherwise look like
// lost frames.
std::int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Narrows `samples` 24-bit samples held in the top three bytes of 32 to three bytes each, in
// place: from the first on, so none is overwritten before it is read.
void Narrow24InPlace(std::uint8_t* buf, std::size_t samples) {
  for (std::size_t i = 0; i < samples; ++i) {
    // Sample 1 reads bytes 5 to 7 and writes 3 to 5, while sample 2 starts reading at 9. Byte 0 of
    // each sample is dropped.
    const std::uint8_t* s = buf + 4 * i;
    std::uint8_t* d = buf + 3 * i;
    d[0] = s[1];
    d[1] = s[2];
    d[2] = s[3];
  }
}

}  // namespace

RtAudioInputStream::RtAudioInputStream()
    : RtAudioStream(Direction::kInput, &RtAudioInputStream::Callback) {}

RtAudioInputStream::~RtAudioInputStream() {
  // RtAudio's thread reads what the wake-up and the counts hold: it goes first.
  closeStream();
}

bool RtAudioInputStream::open(const StreamConfig& config, StreamCallback* callback,
                              EventHandler onEvent) {
  if (callback == nullptr || isOpen()) {
    lastErrorKind_ = isOpen() ? StreamError::kBusy : StreamError::kBadFormat;
    lastDetail_ = isOpen() ? "the recording is open already" : "a recording needs a callback";
    return false;
  }
  if (!wakeup_.open([this] { onWake(); })) {
    lastErrorKind_ = StreamError::kNoMemory;
    lastDetail_ = "no event descriptor for the recording could be made";
    return false;
  }
  // Cleared before the stream opens, as clearing later could wipe out what its thread has already
  // stored.
  framesLost_.store(0);
  gone_.store(false);
  recording_.store(false);
  lostReported_ = 0;
  runningReported_ = false;
  if (RtAudioStream::open(config, callback, std::move(onEvent))) return true;
  wakeup_.close();
  return false;
}

void RtAudioInputStream::close() {
  RtAudioStream::close();
  wakeup_.close();
}

// take uses these fields without a lock, so this must not run while RtAudio's thread is calling
// back. A zero anchorNs_ means the clock count has not begun.
void RtAudioInputStream::prepare() {
  readFailed_.store(false);
  first_ = true;
  overrunPending_ = false;
  failedReads_ = 0;
  anchorNs_ = 0;
  handedOn_ = 0;
  lastLag_ = 0;
}

int RtAudioInputStream::Callback(void*, void* input, unsigned int frames, double,
                                 unsigned int status, void* self) {
  const ObservedCallback observed;
  auto* me = static_cast<RtAudioInputStream*>(self);
  MarkAudioThread(me);
  const bool overrun = (status & RTAUDIO_INPUT_OVERFLOW) != 0;
  // A device that is gone fails every read at once: stop RtAudio's thread rather than spin.
  return me->take(static_cast<std::uint8_t*>(input), frames, overrun) ? 0 : 2;
}

void RtAudioInputStream::audioError() noexcept { readFailed_.store(true); }

bool RtAudioInputStream::take(std::uint8_t* in, unsigned int frames, bool overrun) noexcept {
  // Reading also clears the flag, so one error spoils one block only.
  const bool failed = readFailed_.exchange(false);
  if (first_ || failed || overrun) {
    // What RtAudio's buffer held before: nothing new.
    first_ = false;
    overrunPending_ = overrunPending_ || overrun;
    // Two plain failures in a row leave 2 here and recording goes on; the third reaches the limit
    // and ends it. A good block or an overrun sets the count back to 0.
    failedReads_ = failed && !overrun ? failedReads_ + 1 : 0;
    if (failedReads_ < kFailedReadsGone) return true;
    gone_.store(true);
    wakeup_.wake();
    return false;
  }
  failedReads_ = 0;
  // Comes before handedOn_ grows, because the clock is compared with the frames that arrived
  // before this block. It also runs while nothing is passed on, to keep the count in step.
  const std::uint64_t lost = lostByClock(NowNs());
  handedOn_ += frames;
  if (!running_.load(std::memory_order_acquire)) return true;
  if (lost > 0) {
    framesLost_.fetch_add(lost, std::memory_order_relaxed);
    wakeup_.wake();
  }
  if (widen24_) Narrow24InPlace(in, frames * frameBytes_ / 3);
  callback_->push(in, frames, lost);
  // Only the first block pushed wakes the owner, and only after the push, so running is reported
  // once sound has really arrived.
  if (!recording_.exchange(true, std::memory_order_release)) wakeup_.wake();
  return true;
}

std::uint64_t RtAudioInputStream::lostByClock(std::int64_t nowNs) noexcept {
  if (anchorNs_ == 0) {
    anchorNs_ = nowNs;
    overrunPending_ = false;
    return 0;
  }
  const std::int64_t byClock = (nowNs - anchorNs_) * config_.format.rate / 1000000000;
  // At 48000 Hz with 960 frames handed on, a block 50 ms after the anchor gives byClock 2400 and
  // lag 1440. After an overrun, with lastLag_ 0, lost is 1440 and handedOn_ becomes 2400.
  const std::int64_t lag = byClock - handedOn_;
  std::int64_t lost = 0;
  if (overrunPending_) {
    // At least one frame: the card said it overran.
    lost = std::max<std::int64_t>(1, lag - lastLag_);
    handedOn_ += lost;
    overrunPending_ = false;
  }
  // Keeps the lag that is not loss, such as jitter or drift, so that the next overrun counts only
  // what was added since.
  lastLag_ = lag - lost;
  return static_cast<std::uint64_t>(lost);
}

void RtAudioInputStream::onWake() {
  // Cleared before the atomics are read, so a wake that comes during the work below is not lost.
  wakeup_.clear();
  if (!runningReported_ && recording_.load(std::memory_order_acquire) && onEvent_) {
    runningReported_ = true;
    onEvent_(StreamEvent{StreamEventKind::kRunning, {}, 0, 0});
  }
  const std::uint64_t lost = framesLost_.load(std::memory_order_relaxed);
  if (lost > lostReported_ && onEvent_) {
    StreamEvent event;
    event.kind = StreamEventKind::kDiscontinuity;
    // framesLost_ is a running total: if it goes from 1440 to 1920, this event carries 480.
    event.frames = lost - lostReported_;
    lostReported_ = lost;
    onEvent_(event);
  }
  // Tested after the events above, since their handler may have closed the stream; ended_ keeps
  // the loss of the device from being reported twice.
  if (!gone_.load() || ended_ || !isOpen()) return;
  closeStream();
  ended_ = true;
  StreamEvent event;
  event.kind = StreamEventKind::kDeviceGone;
  if (onEvent_) onEvent_(event);
}

StreamInfo RtAudioInputStream::info() const {
  StreamInfo info;
  info.onFallback = apiName() == QLatin1String(AlsaApiName());
  info.deviceName = openName_.toStdString();
  info.onDefaultInstead = onDefault_;
  info.serverRate = isOpen() ? config_.format.rate : 0;
  info.framesLost = framesLost_.load(std::memory_order_relaxed);
  return info;
}
