/*
 * Feeds written wave-out buffers to an audio stream and hands them back when their bytes are used
 * up. write pushes an entry into pending_ on the GUI thread; pull, on the audio thread, works
 * through it as current_ and pushes its header into finished_, which drainFinished turns into
 * notifications. owner_ guards the copying state, so that reset or a lost stream can empty both
 * rings from the GUI side. A direct source fills the output instead of the queue while it is in
 * use, and epochs tell which buffers count after it. close is refused until every buffer is back.
 */
#include "audio/waveoutadapter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <thread>

#include "audio/soundsystem.h"

using namespace iqtone::audio;

// The float tag is tested before the bit depth, since 32 bits is kF32 with that tag and kS32
// without it. For a format that IsPlayableFormat accepted, the default case is 16 bits.
StreamFormat StreamFormatOf(const WAVEFORMATEX& format) {
  StreamFormat f;
  f.rate = static_cast<std::int32_t>(format.nSamplesPerSec);
  f.channels = format.nChannels;
  if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    f.encoding = Encoding::kF32;
  } else {
    switch (format.wBitsPerSample) {
      case 8:
        f.encoding = Encoding::kU8;
        break;
      case 24:
        f.encoding = Encoding::kS24;
        break;
      case 32:
        f.encoding = Encoding::kS32;
        break;
      default:
        f.encoding = Encoding::kS16;
        break;
    }
  }
  return f;
}

MMRESULT WaveOutCodeOf(StreamError error) {
  switch (error) {
    case StreamError::kNone:
      return MMSYSERR_NOERROR;
    case StreamError::kNoServer:
      return MMSYSERR_NODRIVER;
    case StreamError::kNoDevice:
      return MMSYSERR_BADDEVICEID;
    case StreamError::kBadFormat:
    case StreamError::kWrongRate:
      return WAVERR_BADFORMAT;
    case StreamError::kBusy:
      return MMSYSERR_ALLOCATED;
    case StreamError::kNoMemory:
      return MMSYSERR_NOMEM;
    case StreamError::kOther:
      break;
  }
  return MMSYSERR_ERROR;
}

// system_ is declared before stream_ and so is set first; the stream is made from it, so the two
// members must keep that order.
WaveOutAdapter::WaveOutAdapter(std::shared_ptr<SoundSystem> system)
    : system_(system ? std::move(system) : MakeSoundSystem()),
      stream_(system_->makeStream(Direction::kOutput)) {}

WaveOutAdapter::~WaveOutAdapter() {
  // The stream's callback must be gone before anything it reads goes away.
  stream_->close();
  wakeup_.close();
}

MMRESULT WaveOutAdapter::deviceFor(std::uint32_t deviceId, StreamConfig* config) {
  // A number means an output of the server. Without one the open says so (and tries again); on
  // the card, the device chosen by name plays.
  const SoundBackend* plain = system_->route(std::string_view());
  if (deviceId != WAVE_MAPPER && plain != nullptr && plain->role() == SoundBackend::Role::kServer &&
      plain->state() != SoundBackend::State::kGone) {
    const std::vector<DeviceInfo> outputs = plain->devices(Direction::kOutput);
    // With three outputs, 0 to 2 choose one and 3 is refused.
    if (deviceId >= outputs.size()) return MMSYSERR_BADDEVICEID;
    // Kept for later opens, as a name chosen with setDeviceName is.
    deviceName_ = QString::fromStdString(outputs[deviceId].name);
  }
  config->device = deviceName_.toStdString();
  config->fallBackToDefault = fallBack_;
  return MMSYSERR_NOERROR;
}

void WaveOutAdapter::setDeviceName(const QString& name, bool fallBack) {
  deviceName_ = name;
  fallBack_ = fallBack;
  // While closed or after a loss only the members change, and deviceFor hands them to the next
  // open.
  if (open_ && loss_ == Loss::None) stream_->setDevice(name.toStdString(), fallBack);
}

QString WaveOutAdapter::errorText(MMRESULT code) const {
  // On the card, the classic texts: there is no server to speak of.
  if (open_ && stream_->info().onFallback) return WaveOutErrorText(code);
  switch (code) {
    case MMSYSERR_NODRIVER:
      // close leaves loss_ as it is and the next open resets it, so the text still fits when it is
      // asked for after the close.
      return loss_ == Loss::ServerGone ? QStringLiteral("The sound server has gone away.")
                                       : QStringLiteral("No sound server could be reached.");
    case MMSYSERR_BADDEVICEID:
      return loss_ == Loss::DeviceGone
                 ? QStringLiteral("The sound output device has gone away.")
                 : QStringLiteral("The chosen sound output device is not there.");
    default:
      return WaveOutErrorText(code);
  }
}

// Call it only while the stream is closed: it pops both rings from one thread without taking
// owner_. The headers are dropped, with no flag changed and no notification posted.
void WaveOutAdapter::clearQueue() {
  hasCurrent_ = false;
  Entry stale;
  while (pending_.pop(stale)) {
  }
  WAVEHDR* staleHeader = nullptr;
  while (finished_.pop(staleHeader)) {
  }
  inFlight_ = 0;
}

MMRESULT WaveOutAdapter::open(HWAVEOUT* handle, std::uint32_t deviceId, const WAVEFORMATEX& format,
                              QObject* notify) {
  if (open_) return MMSYSERR_ALLOCATED;
  if (!IsPlayableFormat(format, kMaxRate)) return WAVERR_BADFORMAT;
  loss_ = Loss::None;
  lostCode_ = MMSYSERR_NOERROR;
  StreamConfig config;
  config.format = StreamFormatOf(format);
  if (const MMRESULT r = deviceFor(deviceId, &config)) return r;
  // State of an earlier open is gone; nothing runs on the audio side while closed.
  clearQueue();
  // Later code divides by this, so the format check above has to come first.
  frameBytes_ = format.nBlockAlign;
  paused_ = false;
  hasData_ = false;
  playing_ = nullptr;
  handingBack_ = false;
  fresh_ = true;
  directBusy_.store(direct_.load(std::memory_order_relaxed) != nullptr, std::memory_order_relaxed);
  // Opened before the stream because pull wakes the GUI through it, and closed again if the stream
  // fails to open.
  if (!wakeup_.open([this] { drainFinished(); })) return MMSYSERR_NOMEM;
  if (!stream_->open(config, this, [this](const StreamEvent& e) { onStreamEvent(e); })) {
    wakeup_.close();
    return WaveOutCodeOf(stream_->lastErrorKind());
  }
  target_ = notify;
  handle_ = NewWaveOutHandle();
  // Set only after the stream has opened, so onStreamEvent ignores an event that arrives during
  // the opening.
  open_ = true;
  *handle = handle_;
  PostWaveOutMessage(target_, MM_WOM_OPEN, handle_);
  return MMSYSERR_NOERROR;
}

// Example: a buffer of 10 bytes with 4-byte frames has 8 usable bytes; one of 3 bytes has none and
// is finished without giving any output.
bool WaveOutAdapter::nextEntry() {
  if (!pending_.pop(current_)) return false;
  hasCurrent_ = true;
  offset_ = 0;
  // A trailing partial frame is not played: it would shift every later frame.
  usable_ = current_.length - current_.length % frameBytes_;
  return true;
}

void WaveOutAdapter::finishCurrent(bool* finishedAny) {
  finished_.push(current_.header);  // cannot fail: at most kMaxQueued buffers are in flight
  hasCurrent_ = false;
  *finishedAny = true;
}

// Returns fewer bytes than wanted only when the queue runs dry. Since want and usable_ are whole
// frames, so is the result. current_ and offset_ keep the place in a half-used buffer for the next
// pull.
std::size_t WaveOutAdapter::copyOut(std::uint8_t* out, std::size_t want, bool* finishedAny) {
  std::size_t pos = 0;
  while (pos < want) {
    if (!hasCurrent_ && !nextEntry()) break;
    const std::size_t n = std::min(want - pos, usable_ - offset_);
    if (n > 0) std::memcpy(out + pos, current_.data + offset_, n);
    pos += n;
    offset_ += n;
    if (offset_ >= usable_) finishCurrent(finishedAny);
  }
  return pos;
}

// Uses up buffers as copyOut does but copies nothing. With 4000 bytes asked per pull, a 6000-byte
// buffer is finished in the second pull, which also takes 2000 bytes from the next one.
void WaveOutAdapter::skipStale(std::size_t bytes, bool* finishedAny) {
  const std::uint64_t live = liveFrom_.load(std::memory_order_acquire);
  std::size_t pos = 0;
  while (pos < bytes) {
    if (!hasCurrent_ && !nextEntry()) break;
    if (current_.epoch >= live) break;
    const std::size_t n = std::min(bytes - pos, usable_ - offset_);
    pos += n;
    offset_ += n;
    if (offset_ >= usable_) finishCurrent(finishedAny);
  }
}

// May move the next entry into current_ to look at its epoch; none of its bytes are used by that.
bool WaveOutAdapter::headIsLive() {
  if (!hasCurrent_ && !nextEntry()) return false;
  return current_.epoch >= liveFrom_.load(std::memory_order_acquire);
}

std::size_t WaveOutAdapter::pullDirect(std::uint8_t* out, std::size_t frames, bool* finishedAny) {
  DirectSource* want = direct_.load(std::memory_order_acquire);
  if (playing_ == nullptr) {
    playing_ = want;
    handingBack_ = false;
    directBusy_.store(true, std::memory_order_release);
    // The argument is true once an earlier pull of this open has run, and false when the source is
    // there from the first one.
    playing_->takeOver(!fresh_);
  } else if (want == nullptr && !handingBack_ && headIsLive()) {
    // Waits until a buffer that is to be played heads the queue; until then the source goes on
    // alone and stale buffers are skipped. handingBack_ makes this call happen once.
    playing_->handBack();
    handingBack_ = true;
  }
  const std::size_t bytes = frames * frameBytes_;
  if (playing_->needsQueue()) {
    // The queue's frames are put in out before the source's pull gets the same memory, with
    // silence where the queue falls short.
    const std::size_t got = copyOut(out, bytes, finishedAny);
    if (got < bytes) std::memset(out + got, 0, bytes - got);
  } else {
    skipStale(bytes, finishedAny);
  }
  playing_->pull(out, frames);
  if (playing_->done()) {
    playing_ = nullptr;
    handingBack_ = false;
    // Stored after the last use of the source, with release order, so a thread that reads false
    // from directSourceBusy knows this pull is through with it.
    directBusy_.store(false, std::memory_order_release);
  }
  return frames;
}

std::size_t WaveOutAdapter::pull(std::uint8_t* out, std::size_t frames) noexcept {
  int expected = kFree;
  if (!owner_.compare_exchange_strong(expected, kAudio, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
    return 0;  // the GUI is handing the queue back: never wait for it
  }
  bool finishedAny = false;
  std::size_t played = 0;
  if (playing_ != nullptr || direct_.load(std::memory_order_acquire) != nullptr) {
    played = pullDirect(out, frames, &finishedAny);
  } else {
    played = copyOut(out, frames * frameBytes_, &finishedAny) / frameBytes_;
  }
  fresh_ = false;
  owner_.store(kFree, std::memory_order_release);
  // Waking comes after owner_ is free, so takeOver never has to wait for it.
  if (finishedAny) wakeup_.wake();
  return played;
}

void WaveOutAdapter::takeOver() {
  int expected = kFree;
  // At most one pull's copying stands in the way.
  while (!owner_.compare_exchange_weak(expected, kGui, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
    // A failed exchange writes the value it found into expected. Without this reset the next try
    // could match kAudio and take the state from a running pull.
    expected = kFree;
    std::this_thread::yield();
  }
}

void WaveOutAdapter::handBack() { owner_.store(kFree, std::memory_order_release); }

void WaveOutAdapter::giveBack(WAVEHDR* header) {
  header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  --inFlight_;
  PostWaveOutMessage(target_, MM_WOM_DONE, handle_, header);
}

void WaveOutAdapter::drainFinished() {
  // Cleared before the ring is emptied, so that a buffer finished during the loop can raise a new
  // wakeup instead of having its own wiped out.
  wakeup_.clear();
  WAVEHDR* header = nullptr;
  while (finished_.pop(header)) giveBack(header);
}

void WaveOutAdapter::handBackEverything() {
  // Collected while the copying state is ours, posted after, so a pull waits for no Qt call.
  std::array<WAVEHDR*, kMaxQueued + 1> order{};
  std::size_t count = 0;
  // Popping pending_ is normally the audio side's part; holding owner_ keeps the ring at one
  // consumer at a time.
  takeOver();
  WAVEHDR* header = nullptr;
  while (finished_.pop(header)) order[count++] = header;
  if (hasCurrent_) {
    hasCurrent_ = false;
    order[count++] = current_.header;
  }
  Entry entry;
  while (pending_.pop(entry)) order[count++] = entry.header;
  handBack();
  for (std::size_t i = 0; i < count; ++i) giveBack(order[i]);
}

void WaveOutAdapter::onStreamEvent(const StreamEvent& event) {
  // Only the first loss counts, so its code stays and the queue is handed back for it once.
  if (!open_ || loss_ != Loss::None) return;
  switch (event.kind) {
    case StreamEventKind::kServerLost:
      loss_ = Loss::ServerGone;
      lostCode_ = MMSYSERR_NODRIVER;
      break;
    case StreamEventKind::kDeviceGone:
      loss_ = Loss::DeviceGone;
      lostCode_ = MMSYSERR_BADDEVICEID;
      break;
    case StreamEventKind::kFailed:
      loss_ = Loss::Failed;
      lostCode_ = WaveOutCodeOf(stream_->lastErrorKind());
      // write takes MMSYSERR_NOERROR to mean the stream is alive, so a failure without a stated
      // reason still needs an error code.
      if (lostCode_ == MMSYSERR_NOERROR) lostCode_ = MMSYSERR_ERROR;
      break;
    default:
      return;
  }
  // The stream has ended: the queue goes back in order and the open waits to be closed.
  handBackEverything();
}

MMRESULT WaveOutAdapter::prepare(WAVEHDR* header) { return PrepareHeader(open_, header); }

MMRESULT WaveOutAdapter::unprepare(WAVEHDR* header) { return UnprepareHeader(open_, header); }

MMRESULT WaveOutAdapter::write(WAVEHDR* header) {
  if (const MMRESULT r = CheckWritable(open_, header)) return r;
  if (lostCode_ != MMSYSERR_NOERROR) return lostCode_;
  // inFlight_ counts a buffer until giveBack, not just until it is copied, so neither ring can be
  // asked to hold more than kMaxQueued.
  if (inFlight_ >= kMaxQueued) return MMSYSERR_NOMEM;
  header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  // Pushed before the stream is started or told of data, so that a pull set off by either finds
  // the entry.
  pending_.push(Entry{header, header->lpData, header->dwBufferLength, epoch_});
  ++inFlight_;
  if (!hasData_) {
    hasData_ = true;
    if (!paused_) stream_->start();
  } else if (!paused_) {
    // A request the queue could not fill is answered now, not a request later.
    stream_->dataReady();
  }
  return MMSYSERR_NOERROR;
}

MMRESULT WaveOutAdapter::pause() {
  if (!open_) return MMSYSERR_INVALHANDLE;
  paused_ = true;
  stream_->pause();
  return MMSYSERR_NOERROR;
}

MMRESULT WaveOutAdapter::restart() {
  if (!open_) return MMSYSERR_INVALHANDLE;
  paused_ = false;
  // With nothing written yet the stream stays held, and the first write starts it.
  if (hasData_) stream_->start();
  return MMSYSERR_NOERROR;
}

MMRESULT WaveOutAdapter::reset() {
  if (!open_) return MMSYSERR_INVALHANDLE;
  // Held first, so no pull comes between the flush and the queue's return.
  stream_->pause();
  stream_->flush();
  // Makes the next write start the stream again. paused_ is left alone, so after a reset while
  // paused that start waits for restart.
  hasData_ = false;
  handBackEverything();
  return MMSYSERR_NOERROR;
}

MMRESULT WaveOutAdapter::close() {
  if (!open_) return MMSYSERR_INVALHANDLE;
  // Buffers already copied may still wait for their wakeup; giving them back here keeps them from
  // counting as playing.
  drainFinished();
  if (inFlight_ > 0) return WAVERR_STILLPLAYING;
  // The stream goes first, since a pull still running may use wakeup_.
  stream_->close();
  wakeup_.close();
  open_ = false;
  directBusy_.store(false, std::memory_order_relaxed);
  PostWaveOutMessage(target_, MM_WOM_CLOSE, handle_);
  target_.clear();
  return MMSYSERR_NOERROR;
}

// Example: buffers written at epoch 0 and, after a source is set, at epoch 1 are both stale once
// null makes the epoch 2 and liveFrom_ 2. While a source is set, liveFrom_ is the largest value,
// so no buffer counts as live.
void WaveOutAdapter::setDirectSource(DirectSource* source) {
  ++epoch_;
  liveFrom_.store(source != nullptr ? std::numeric_limits<std::uint64_t>::max() : epoch_,
                  std::memory_order_release);
  if (source != nullptr) {
    // While open, letting go does not clear this: the audio thread may call the source until it is
    // done, so the source must stay alive until directSourceBusy is false.
    directBusy_.store(true, std::memory_order_relaxed);
  } else if (!open_) {
    directBusy_.store(false, std::memory_order_relaxed);
  }
  // Stored last with release order, so a pull that reads the new pointer also sees the liveFrom_
  // that belongs to it.
  direct_.store(source, std::memory_order_release);
}

bool WaveOutAdapter::directSourceBusy() const {
  return directBusy_.load(std::memory_order_acquire);
}
