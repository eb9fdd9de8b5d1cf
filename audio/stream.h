// One audio stream on one device, output or input: the contract every device implements (the
// native PulseAudio/PipeWire streams, RtAudio on ALSA, the scripted device of the tests) and
// everything that plays or records is written against (the classic engine's wave-out adapter,
// the test bench, the live analysis).
//
// A stream is a configuration plus one data callback. An output stream pulls the frames it is
// about to play from its callback; an input stream pushes each stretch of frames it recorded to
// its callback. Everything else reaches the owner as an event, on the owner's thread.
//
// The rules of the data callback (StreamCallback::pull and push). It runs on the device's own
// audio thread, at the device's pace, while the server or the card waits for it:
// - no allocation or freeing of memory, no system call that can block, no logging, no locks that
//   another thread may hold (in particular nothing the GUI thread holds while it paints or
//   handles events); exchange with other threads through lock-free rings or atomics only;
// - it returns quickly: its time is taken from the time the device has to deliver;
// - it never calls the stream's own methods.
// The stream calls the callback only between start() and pause() / close(), never two calls at
// once, and never after close() has returned.
//
// Every method of AudioStream is called from the owner's thread (the thread that made the
// stream, running a Qt event loop); events are delivered there, never from inside a method call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "dsp/sampleformat.h"

namespace iqtone::audio {

enum class Direction { kOutput, kInput };

// How the samples of a frame are encoded. The four formats of the precise stream, and unsigned
// 8-bit (128 is silence), which the classic engine can be asked to play.
enum class Encoding { kU8, kS16, kS24, kS32, kF32 };

Encoding EncodingOf(dsp::SampleFormat format);
int BytesPerSample(Encoding encoding);

struct StreamFormat {
  std::int32_t rate = 48000;
  int channels = 2;  // interleaved; 1 or 2
  Encoding encoding = Encoding::kS16;

  int bytesPerFrame() const { return channels * BytesPerSample(encoding); }
  bool operator==(const StreamFormat&) const = default;
};

struct StreamConfig {
  Direction direction = Direction::kOutput;
  // The device by its name or its description (as `iqtone --list-devices` prints them); empty:
  // the system's default output or input.
  std::string device;
  StreamFormat format;
  // A named device that is not there: play on the system's default instead (StreamInfo says so)
  // rather than fail the open.
  bool fallBackToDefault = false;
  // What the device keeps queued at the server or the card, and how much it moves at a time;
  // 0 leaves each to the device's own default.
  int latencyMs = 0;
  int periodMs = 0;
};

// The data callback. Implement pull for an output stream, push for an input stream; the rules
// above apply to both.
class StreamCallback {
 public:
  virtual ~StreamCallback() = default;
  // Output: writes up to `frames` frames at `out` and returns how many it wrote. Fewer than asked
  // is no gap yet where the device keeps a queue of its own: the native server stream leaves the
  // rest of its request open while the server plays on from its queue, and pulls again at the
  // server's next request or at once when the owner calls dataReady(). A device that must
  // deliver in this call (RtAudio) plays silence for the rest.
  virtual std::size_t pull(std::uint8_t* out, std::size_t frames) noexcept {
    (void)out;
    (void)frames;
    return 0;
  }
  // Input: `frames` frames recorded, in order, at `in` (valid only during the call).
  // `lostBefore` is the number of frames the server or the card lost (or filled in) before
  // these; 0 when the recording is continuous. A loss the device reports comes just before the
  // frames after it; one found from the clock (the sound server's silent drops) comes once it
  // has lasted, a few seconds of frames later.
  virtual void push(const std::uint8_t* in, std::size_t frames, std::uint64_t lostBefore) noexcept {
    (void)in;
    (void)frames;
    (void)lostBefore;
  }
};

// What a stream reports to its owner.
enum class StreamEventKind {
  kRunning,       // the device plays or records
  kServerLost,    // the sound server went away: the stream has ended (closed)
  kDeviceGone,    // the device the stream was on disappeared: the stream has ended (closed)
  kFailed,        // the device refused or broke the stream: it has ended; see message
  kRateDiffers,   // the server runs the device at another rate and resamples (see serverRate)
  kDiscontinuity  // frames were lost or repeated by the server or the card (see frames)
};

struct StreamEvent {
  StreamEventKind kind = StreamEventKind::kRunning;
  std::string message;          // a readable line for kFailed, empty otherwise
  std::int32_t serverRate = 0;  // kRateDiffers: the device's own rate
  std::uint64_t frames = 0;     // kDiscontinuity: how many
};

// What the device is, for the status line and the supervisor.
struct StreamInfo {
  bool onFallback = false;        // played through ALSA because no server could be reached
  std::string deviceName;         // the device actually in use (empty until known)
  bool onDefaultInstead = false;  // the named device was not there: on the default instead
  std::int32_t serverRate = 0;    // the rate the server runs that device at; 0 until known
  std::uint64_t underruns = 0;    // output: times the output ran dry while playing (a gap)
  // Output: times the server found the stream's queue empty, held or not (its own count).
  std::uint64_t serverUnderflows = 0;
  std::uint64_t framesLost = 0;  // input: frames the server or card lost, in all
};

// Why an open failed.
enum class StreamError {
  kNone,
  kNoServer,   // no sound server (or sound driver) could be reached
  kNoDevice,   // the named device is not there
  kBadFormat,  // the device cannot take this format
  kWrongRate,  // the device runs at one rate, not the one asked, and resamples nothing; the
               // stream's lastError says which rate to choose, in words fit for the user
  kBusy,       // the stream is open already
  kNoMemory,
  kOther
};

class AudioStream {
 public:
  using EventHandler = std::function<void(const StreamEvent&)>;

  virtual ~AudioStream() = default;

  // Opens the stream, not yet running. The callback must outlive the open. False, with
  // lastError(), when it cannot be opened (no such device, a format the device refuses, no
  // server...). Events for this open go to onEvent on the owner's thread.
  virtual bool open(const StreamConfig& config, StreamCallback* callback, EventHandler onEvent) = 0;
  // Begins calling the callback; after pause(), goes on where it stopped (an output stream at the
  // frame it held, with nothing lost or repeated).
  virtual void start() = 0;
  // Stops calling the callback; an output stream holds its position and plays silence.
  virtual void pause() = 0;
  // Output: drops what is queued at the server or card, so silence follows at once.
  virtual void flush() = 0;
  // Output: the owner has frames for the callback again after it gave fewer than asked. A device
  // that left its request open pulls now, rather than at its next request, so what it holds
  // does not run down meanwhile; any other ignores it. Call it after each stretch of new frames
  // is in place for pull (never from inside the callback); it is cheap when nothing is owed and
  // pulls only while started. That pull runs right there, on the owner's thread, never at the
  // same time as one on the audio thread; the callback's rules hold for it all the same.
  virtual void dataReady() {}
  // Ends the open: no callback runs once it returns. Safe to call when not open.
  virtual void close() = 0;

  // Moves an open stream to another device at once (empty: the default; the same rule for a
  // name that is not there as at the open). An output stream goes on with the next frame it
  // pulls; what the old device still held is not heard. Closed: nothing (the next open takes
  // its device from its config). A stream that cannot move ignores it.
  virtual void setDevice(const std::string& device, bool fallBackToDefault) {
    (void)device;
    (void)fallBackToDefault;
  }

  virtual bool isOpen() const = 0;
  virtual StreamInfo info() const = 0;
  virtual std::string lastError() const = 0;
  // What kind of failure lastError() describes.
  virtual StreamError lastErrorKind() const { return StreamError::kOther; }
};

}  // namespace iqtone::audio
