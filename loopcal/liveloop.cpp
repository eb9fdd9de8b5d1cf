/*
 * Plays on one sound device while recording on another, driven by a Qt event loop on the calling
 * thread. Connect settles the devices and the rate, Start makes the queue, the player and both
 * streams, and Play needs that player, so the calls go in this order. RunUntil does the waiting:
 * on each tick it moves recorded frames from the queue into recorded_ and looks at error_, where
 * OnEvent leaves a stream's failure. Nothing clears error_, so after one failure each later wait
 * fails with the same line.
 */
#include "loopcal/liveloop.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <string>

#include "audio/printablename.h"
#include "dsp/precise.h"

namespace iqtone::calibrate {

namespace {

// Given to each of the two sound systems in turn.
constexpr int kSettleMs = 5000;     // for the server to answer with its devices
constexpr int kRecordingMs = 5000;  // for a record stream to be on its device
constexpr int kTickMs = 20;

using audio::PrintableName;

}  // namespace

LiveLoop::LiveLoop(LiveObserver& observer) : observer_(observer) {
  // The server's events come through an event loop, which needs an application object.
  static int argc = 1;
  // Static, since QCoreApplication keeps using argc and argv for as long as it lives.
  static char program[] = "iqtone-calibrate";
  static char* argv[] = {program, nullptr};
  // Qt allows one application object in a process, so the caller's is used when there is one. app_
  // is declared before the sound systems and is therefore destroyed after them.
  if (QCoreApplication::instance() == nullptr) app_.emplace(argc, argv);
  play_ = audio::MakeSoundSystem();
  record_ = audio::MakeSoundSystem();
}

LiveLoop::~LiveLoop() { Close(); }

bool LiveLoop::Connect(const std::string& output, const std::string& input, std::int32_t rate,
                       std::string& error) {
  outputName_ = output;
  inputName_ = input;
  play_->waitSettled(kSettleMs);
  // RunUntil is not running yet, so a cancel during the wait above has to be asked for here.
  if (observer_.Cancelled()) {
    cancelled_ = true;
    error = "the calibration was cancelled";
    return false;
  }
  // An empty name stands for the default from here on; sink_ or source_ then stays empty too.
  const std::string out = output == "default" ? std::string() : output;
  const std::string in = input == "default" ? std::string() : input;
  // A server, else the card (the one rule, in route): every backend's record stream says when
  // it records, which the start waits for.
  const audio::SoundBackend* plays = play_->route(out);
  // Both device lists must be known, so that a name not found below means there is no such device
  // rather than a list still on its way.
  const auto ready = [](const audio::SoundBackend* b) {
    return b != nullptr && b->state() == audio::SoundBackend::State::kReady &&
           b->devicesKnown(audio::Direction::kOutput) && b->devicesKnown(audio::Direction::kInput);
  };
  // When playback is not ready the outcome is an error anyway, and a second wait would only delay
  // it.
  if (ready(plays)) record_->waitSettled(kSettleMs);
  const audio::SoundBackend* records = record_->route(in);
  if (!ready(plays) || !ready(records)) {
    error =
        "neither a sound server (PulseAudio or PipeWire) nor a sound card (ALSA) could be "
        "reached";
    return false;
  }
  std::optional<audio::DeviceInfo> source;
  if (!out.empty()) {
    const auto sink = plays->findDevice(audio::Direction::kOutput, out);
    if (!sink) {
      error = "there is no output device " + PrintableName(output) +
              " (iqtone --list-devices lists them)";
      return false;
    }
    sink_ = sink->name;
  }
  if (!in.empty()) {
    source = records->findDevice(audio::Direction::kInput, in);
    if (!source) {
      error = "there is no input device " + PrintableName(input) +
              " (iqtone --list-devices lists them)";
      return false;
    }
    source_ = source->name;
  }
  // A rate other than 0 is taken as given. With 0, a named input that runs at a rate IsPreciseRate
  // accepts sets it; for the default input source is empty, so 48000 is used.
  rate_ = rate;
  if (rate_ == 0 && source && dsp::IsPreciseRate(source->rate)) rate_ = source->rate;
  if (rate_ == 0) rate_ = 48000;
  return true;
}

bool LiveLoop::Start(dsp::SampleFormat format, std::string& error) {
  format_ = format;
  // Two channels, so 4-byte samples make frames of 8 bytes. The queue's room is 192000 frames at
  // 48000 Hz, while at 8000 Hz four seconds would be 32000 and the minimum of 65536 applies.
  const int bytesPerFrame = 2 * dsp::BytesPerSample(format);
  // Four seconds of room, or more, for this thread's own pauses between drains. The long work
  // (the fits, the check clip) runs beside it (RunBeside): at 192000 Hz on a slow machine it
  // takes longer than such room holds.
  queue_ =
      std::make_unique<audio::CaptureQueue>(std::max<std::size_t>(65536, 4 * rate_), bytesPerFrame);
  player_ = std::make_unique<Player>(bytesPerFrame);
  in_ = record_->makeStream(audio::Direction::kInput);
  out_ = play_->makeStream(audio::Direction::kOutput);
  // One config serves both streams, which keeps them at the same rate and format; only the
  // direction and the device change before the second open.
  audio::StreamConfig config;
  config.format = {rate_, 2, audio::EncodingOf(format)};
  config.direction = audio::Direction::kInput;
  config.device = source_;
  if (!in_->open(config, queue_.get(),
                 [this](const audio::StreamEvent& e) { OnEvent(e, false); })) {
    error = "cannot record " + PrintableName(inputName_) + ": " + in_->lastError();
    return false;
  }
  in_->start();
  // What is played must not begin before the recording does.
  if (!RunUntil([this] { return recording_; }, kRecordingMs, error)) return false;
  config.direction = audio::Direction::kOutput;
  config.device = sink_;
  if (!out_->open(config, player_.get(),
                  [this](const audio::StreamEvent& e) { OnEvent(e, true); })) {
    error = "cannot play on " + PrintableName(outputName_) + ": " + out_->lastError();
    return false;
  }
  out_->start();
  return true;
}

// The condition is first looked at one tick after the call, even if it holds already.
bool LiveLoop::RunUntil(const std::function<bool()>& done, int timeoutMs, std::string& error) {
  QEventLoop loop;
  QTimer timer;
  QElapsedTimer since;
  since.start();
  bool met = false;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // Drained first, so that done() judges by the frames that have just come in.
    Drain();
    // A stream error already noted is kept, and the run then does not count as cancelled.
    if (error_.empty() && observer_.Cancelled()) {
      cancelled_ = true;
      error_ = "the calibration was cancelled";
    }
    // After an error done() is not asked. The time is checked last, so a condition met on the
    // final tick still counts.
    met = error_.empty() && done();
    if (met || !error_.empty() || since.elapsed() > timeoutMs) loop.quit();
  });
  timer.start(kTickMs);
  loop.exec();
  if (!error_.empty()) {
    error = error_;
    return false;
  }
  if (!met) {
    // No frames at all points to the input device; with some recorded, the wait was for something
    // that did not come.
    error = recorded_.iq.empty() ? PrintableName(inputName_) + " has delivered no frames"
                                 : "the loop did not bring the signal back in time";
    return false;
  }
  return true;
}

bool LiveLoop::RunBeside(const std::function<void()>& work, std::string& error) {
  // The async policy forces a thread. Under the default one the work could be put off until get(),
  // and wait_for would then never say ready.
  std::future<void> running = std::async(std::launch::async, work);
  const auto ended = [&] {
    return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  // No deadline: the work ends by itself, however slow the machine.
  const bool ok = RunUntil(ended, std::numeric_limits<int>::max(), error);
  running.get();  // after a break too, and with what work threw
  return ok;
}

void LiveLoop::Drain() {
  // There is no queue before Start, yet the destructor comes through here even when Connect
  // failed.
  if (!queue_) return;
  queue_->Drain([this](const std::uint8_t* bytes, std::size_t frames) {
    measure::AppendFrames(bytes, frames, format_, false, recorded_);
  });
}

// Adds what the device side lost to what found the queue full. The queue is kept after Close, so
// the count can still be read then.
std::uint64_t LiveLoop::FramesLost() const {
  return queue_ ? queue_->LostByDevice() + queue_->Overflowed() : 0;
}

std::uint64_t LiveLoop::OutputUnderruns() const { return out_ ? out_->info().underruns : 0; }

// Only notes what happened; RunUntil ends the wait on its next tick. The first failure stays in
// error_, so a later event from the other stream does not hide the cause.
void LiveLoop::OnEvent(const audio::StreamEvent& e, bool output) {
  const std::string name = PrintableName(output ? outputName_ : inputName_);
  const char* what = output ? "output" : "input";
  switch (e.kind) {
    case audio::StreamEventKind::kServerLost:
      if (error_.empty()) error_ = "the sound server went away";
      return;
    case audio::StreamEventKind::kDeviceGone:
      if (error_.empty()) error_ = std::string("the ") + what + " device " + name + " went away";
      return;
    case audio::StreamEventKind::kFailed:
      if (error_.empty())
        error_ =
            std::string(output ? "cannot play on " : "cannot record ") + name + ": " + e.message;
      return;
    case audio::StreamEventKind::kRateDiffers:
      // Keeps the lowest rate below the loop's, with 0 for none. For a loop at 96000 Hz, 48000 and
      // then 44100 leave 44100, while 192000 changes nothing.
      if (e.serverRate > 0 && e.serverRate < rate_ &&
          (resampledAt_ == 0 || e.serverRate < resampledAt_))
        resampledAt_ = static_cast<std::int32_t>(e.serverRate);
      // The bool is the index, 0 for the input and 1 for the output, so each device is reported
      // once.
      if (!warnedRate_[output]) {
        warnedRate_[output] = true;
        observer_.Note("the sound server resamples: " + name + " runs at " +
                       std::to_string(e.serverRate) + " Hz, the loop at " + std::to_string(rate_) +
                       " Hz, so the calibration includes its resampler");
      }
      return;
    case audio::StreamEventKind::kRunning:
      // Start waits for this before it opens the output.
      if (!output) recording_ = true;
      return;
    case audio::StreamEventKind::kDiscontinuity:  // counted by the queue
      return;
  }
}

void LiveLoop::Play(const std::vector<std::uint8_t>& clip) {
  // The player gets a bare pointer, so the copy must not move: each vector has its own allocation
  // and stays put while clips_ grows.
  clips_.push_back(std::make_unique<const std::vector<std::uint8_t>>(clip));
  player_->Play(clips_.back().get());
}

// May run twice, by hand and again from the destructor. The last drain comes after the input is
// closed, to take in the frames still queued. The clips are kept if the output still says it is
// open.
void LiveLoop::Close() {
  if (out_) out_->close();
  if (in_) in_->close();
  Drain();
  // Nothing pulls from the clips any more.
  if (!out_ || !out_->isOpen()) clips_.clear();
}

}  // namespace iqtone::calibrate
