// A stream for tests: nothing plays or records by itself. The test pulls frames through the data
// callback of an output stream as a device would (play), pushes recorded frames into an input
// stream (record), ends the stream as a lost server or device would (end), makes the next open
// fail, and reads back what the owner did.
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/stream.h"

class ScriptedStream : public iqtone::audio::AudioStream {
 public:
  // Kept in a shared object, so it can be read after the stream has gone with its owner.
  struct State {
    // One line per call, in order: "open", "start", "pause", "flush", "data ready", "close",
    // "device NAME".
    std::vector<std::string> log;
    iqtone::audio::StreamConfig config;  // of the last open
    bool open = false;
    bool running = false;
    std::vector<std::uint8_t> played;  // every byte the callback gave, in order
    std::uint64_t underruns = 0;
  };

  // What an open meets before it is let through (the scripted backend's say: no server, no
  // such device); kNone lets it open.
  using Gate = std::function<iqtone::audio::StreamError(const iqtone::audio::StreamConfig&)>;

  explicit ScriptedStream(iqtone::audio::Direction direction = iqtone::audio::Direction::kOutput,
                          Gate gate = {});
  ~ScriptedStream() override;

  // --- what the test drives ---
  // Asks the callback for `frames` frames, as a device does, while the stream runs; returns how
  // many it gave (0 while held or closed).
  std::size_t play(std::size_t frames);
  // Input: hands `frames` recorded frames at `in` to the callback, after `lostBefore` lost ones,
  // while the stream runs; false while held or closed. The first frames after the open post
  // kRunning, as a card's stream does.
  bool record(const std::uint8_t* in, std::size_t frames, std::uint64_t lostBefore = 0);
  // Ends the open stream with why (kServerLost, kDeviceGone, kFailed); the owner hears of it
  // once the event loop runs.
  void end(iqtone::audio::StreamEventKind why,
           iqtone::audio::StreamError error = iqtone::audio::StreamError::kOther);
  // The next open fails with error.
  void failNextOpen(iqtone::audio::StreamError error) { nextOpenError_ = error; }
  std::shared_ptr<State> state() const { return state_; }
  iqtone::audio::Direction direction() const { return direction_; }

  // --- the stream ---
  bool open(const iqtone::audio::StreamConfig& config, iqtone::audio::StreamCallback* callback,
            EventHandler onEvent) override;
  void start() override;
  void pause() override;
  void flush() override;
  void dataReady() override;
  void close() override;
  void setDevice(const std::string& device, bool fallBackToDefault) override;
  bool isOpen() const override { return state_->open; }
  iqtone::audio::StreamInfo info() const override;
  std::string lastError() const override { return lastError_; }
  iqtone::audio::StreamError lastErrorKind() const override { return lastErrorKind_; }

 private:
  void post(iqtone::audio::StreamEventKind kind);

  iqtone::audio::Direction direction_;
  Gate gate_;
  std::shared_ptr<State> state_;
  std::unique_ptr<QObject> context_;  // for events posted to the owner's thread
  iqtone::audio::StreamCallback* callback_ = nullptr;
  EventHandler onEvent_;
  std::vector<std::uint8_t> scratch_;
  iqtone::audio::StreamError nextOpenError_ = iqtone::audio::StreamError::kNone;
  bool recording_ = false;  // frames recorded since the open
  iqtone::audio::StreamError lastErrorKind_ = iqtone::audio::StreamError::kNone;
  std::string lastError_;
};
