#include "analyze/liveinput.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "analyze/interrupt.h"
#include "analyze/progress.h"
#include "audio/capturequeue.h"
#include "audio/printablename.h"
#include "audio/soundsystem.h"

namespace iqtone::analyze {

using audio::PrintableName;

namespace {

constexpr int kSettleMs = 5000;     // for the server to answer with its devices
constexpr int kDrainMs = 20;        // how often the recorded frames are taken in
constexpr int kNoFramesMs = 10000;  // a device silent this long (no frames at all) has stopped

// What the device records in when --format is not given: every integer format and float fit in
// it without a change of value.
constexpr measure::SampleFormat kDefaultFormat = measure::SampleFormat::kF32;

// The stretch wanted, recorded from one open stream; a second open when the device turns out to
// run at another rate than the one guessed.
class Recording {
 public:
  // Records device (as the stream names it, empty: the default input) through stream.
  Recording(const Options& o, std::unique_ptr<audio::AudioStream> stream, std::string device,
            measure::FrameStore& store, InputInfo& info)
      : o_(o), device_(std::move(device)), store_(store), info_(info), stream_(std::move(stream)) {}

  bool Run(std::string& error);
  // Whether the stream opened: a failed Run went wrong on the way, not at the start.
  bool opened() const { return opened_; }
  // Why the stream would not open.
  std::string openError() const { return stream_->lastError(); }

 private:
  bool Open();
  void OnEvent(const audio::StreamEvent& event);
  void Drain();
  void Take(const std::uint8_t* bytes, std::size_t frames);
  void Fail(const std::string& error);
  std::uint64_t Lost() const { return queue_->LostByDevice() + queue_->Overflowed(); }
  // False with the error when frames were lost within the stretch; says a loss before it.
  bool CheckLosses(std::string& error) const;

  const Options& o_;
  const std::string device_;
  measure::FrameStore& store_;
  InputInfo& info_;
  std::unique_ptr<audio::AudioStream> stream_;
  std::unique_ptr<audio::CaptureQueue> queue_;
  QEventLoop loop_;
  QElapsedTimer sinceFrames_;
  std::optional<ReadProgress> progress_;
  std::int64_t skip_ = 0;
  std::int64_t wanted_ = 0;
  // Frames lost by the time the stretch began and by the time it was complete, counted on the
  // safe side (a loss in the same batch as the stretch's first or last frame is in it).
  std::optional<std::uint64_t> lostAtStart_;
  std::optional<std::uint64_t> lostAtEnd_;
  bool opened_ = false;
  bool reopened_ = false;
  std::string error_;
};

bool Recording::Run(std::string& error) {
  const int bytesPerFrame = 2 * measure::BytesPerSample(info_.format);
  // Two seconds of slack, or more, between the server's thread and this one.
  queue_ = std::make_unique<audio::CaptureQueue>(std::max<std::size_t>(65536, 2 * info_.rate),
                                                 bytesPerFrame);
  InterruptToStop interrupt;
  if (!Open()) {
    error = error_;
    return false;
  }
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    Drain();
    if (interrupt.Interrupted()) {
      info_.interrupted = true;
      loop_.quit();
    }
  });
  timer.start(kDrainMs);
  loop_.exec();
  stream_->close();
  if (progress_) progress_->Clear();
  if (!error_.empty()) {
    store_.Clear();
    error = error_;
    return false;
  }
  Drain();  // what came before the close
  info_.capped = !o_.seconds && static_cast<std::int64_t>(store_.Frames()) >= wanted_;
  if (!CheckLosses(error)) {
    store_.Clear();
    return false;
  }
  return CheckLength(store_.Frames(), info_, error);
}

bool Recording::Open() {
  store_.Clear();
  queue_->Reset();
  lostAtStart_.reset();
  lostAtEnd_.reset();
  info_.startFrame = ToFrames(o_.start, info_.rate);
  skip_ = info_.startFrame;
  wanted_ = WantedFrames(o_, info_.rate);
  progress_.emplace(STDERR_FILENO, o_.seconds ? wanted_ : 0, info_.rate);
  audio::StreamConfig config;
  config.direction = audio::Direction::kInput;
  config.device = device_;
  config.format = {info_.rate, 2, audio::EncodingOf(info_.format)};
  if (!stream_->open(config, queue_.get(), [this](const audio::StreamEvent& e) { OnEvent(e); })) {
    error_ = "cannot record " + PrintableName(info_.name) + ": " + stream_->lastError();
    return false;
  }
  opened_ = true;
  stream_->start();
  sinceFrames_.start();
  return true;
}

void Recording::OnEvent(const audio::StreamEvent& event) {
  const std::string name = PrintableName(info_.name);
  switch (event.kind) {
    case audio::StreamEventKind::kServerLost:
      return Fail("the sound server went away while recording " + name);
    case audio::StreamEventKind::kDeviceGone:
      return Fail("the input device " + name + " went away while recording");
    case audio::StreamEventKind::kFailed:
      return Fail("cannot record " + name + ": " + event.message);
    case audio::StreamEventKind::kRateDiffers:
      if (o_.rate == 0 && !reopened_ && event.serverRate >= measure::kMinRate &&
          event.serverRate <= measure::kMaxRate) {
        // No rate was asked for: record at the device's own, untouched by a resampler.
        reopened_ = true;
        stream_->close();
        info_.rate = event.serverRate;
        if (!Open()) loop_.quit();
        return;
      }
      std::fprintf(stderr,
                   "iqtone-analyze: the sound server resamples: %s runs at %d Hz and is "
                   "recorded at %d Hz, so the measurement sees its resampler too\n",
                   name.c_str(), event.serverRate, info_.rate);
      return;
    case audio::StreamEventKind::kRunning:
    case audio::StreamEventKind::kDiscontinuity:  // counted by the queue
      return;
  }
}

void Recording::Fail(const std::string& error) {
  if (error_.empty()) error_ = error;
  loop_.quit();
}

void Recording::Drain() {
  if (!stream_->isOpen() && !error_.empty()) return;
  const std::uint64_t lostBefore = Lost();
  const std::size_t came =
      queue_->Drain([this](const std::uint8_t* bytes, std::size_t frames) { Take(bytes, frames); });
  if (came > 0) sinceFrames_.restart();
  if (!lostAtStart_ && store_.Frames() > 0) lostAtStart_ = lostBefore;
  if (!lostAtEnd_ && static_cast<std::int64_t>(store_.Frames()) >= wanted_) lostAtEnd_ = Lost();
  progress_->Update(static_cast<std::int64_t>(store_.Frames()));
  if (static_cast<std::int64_t>(store_.Frames()) >= wanted_) {
    loop_.quit();
  } else if (stream_->isOpen() && sinceFrames_.elapsed() > kNoFramesMs) {
    Fail(PrintableName(info_.name) + " has delivered no frames for " +
         std::to_string(kNoFramesMs / 1000) + " s");
  }
}

void Recording::Take(const std::uint8_t* bytes, std::size_t frames) {
  if (skip_ > 0) {
    const auto skipped = static_cast<std::size_t>(std::min<std::int64_t>(skip_, frames));
    skip_ -= static_cast<std::int64_t>(skipped);
    bytes += skipped * 2 * static_cast<std::size_t>(measure::BytesPerSample(info_.format));
    frames -= skipped;
  }
  const auto room =
      static_cast<std::size_t>(wanted_) - std::min<std::size_t>(store_.Frames(), wanted_);
  frames = std::min(frames, room);
  std::string error;
  if (frames > 0 && !Keep(store_, bytes, frames, info_.format, o_.swap, info_, error)) Fail(error);
}

bool Recording::CheckLosses(std::string& error) const {
  const std::uint64_t lost = Lost();
  if (lost == 0) return true;
  const std::uint64_t byServer = queue_->LostByDevice();
  const std::uint64_t late = queue_->Overflowed();
  const std::string name = PrintableName(info_.name);
  const std::uint64_t within = lostAtStart_ ? lostAtEnd_.value_or(lost) - *lostAtStart_ : 0;
  if (within == 0) {
    std::fprintf(stderr,
                 "iqtone-analyze: %llu frames of %s were lost while recording (%llu by the sound "
                 "server or the card, %llu not taken in time), before the stretch measured\n",
                 static_cast<unsigned long long>(lost), name.c_str(),
                 static_cast<unsigned long long>(byServer), static_cast<unsigned long long>(late));
    return true;
  }
  // Tones, images and the imbalance read across a gap are not the input's: better none.
  error = std::to_string(within) + " frames of " + name +
          " were lost within the stretch measured: nothing is measured across a gap; record "
          "again (lost in all: " +
          std::to_string(byServer) + " by the sound server or the card, " + std::to_string(late) +
          " not taken in time)";
  return false;
}

// The rate to ask for: --rate, else the device's own when it is known, else the common one (and
// the device's own once the server has said it).
std::int32_t RateFor(const Options& o, const std::optional<audio::DeviceInfo>& device) {
  if (o.rate > 0) return o.rate;
  if (device && device->rate >= measure::kMinRate && device->rate <= measure::kMaxRate) {
    return device->rate;
  }
  return 48000;
}

}  // namespace

bool RecordInput(const Options& o, measure::FrameStore& store, InputInfo& info,
                 std::string& error) {
  // The sound server's events come through an event loop, which needs an application object.
  static int argc = 1;
  static char program[] = "iqtone-analyze";
  static char* argv[] = {program, nullptr};
  std::optional<QCoreApplication> app;
  if (QCoreApplication::instance() == nullptr) app.emplace(argc, argv);

  audio::SoundSystem system;
  system.waitSettled(kSettleMs);
  const std::string given = o.input == "default" ? std::string() : o.input;
  audio::SoundBackend* backend = system.route(given);
  const std::string noServer =
      "no sound server (PulseAudio or PipeWire) could be reached to record " +
      PrintableName(o.input);
  if (backend == nullptr) {
    error = "no sound backend of this build records " + PrintableName(o.input);
    return false;
  }
  // Without a server, the card itself: its devices are what there is to record.
  const bool onCard = backend->role() == audio::SoundBackend::Role::kFallback;
  if (!onCard && (backend->state() != audio::SoundBackend::State::kReady ||
                  !backend->devicesKnown(audio::Direction::kInput))) {
    error = noServer;
    return false;
  }
  std::optional<audio::DeviceInfo> device;
  if (!given.empty()) {
    device = backend->findDevice(audio::Direction::kInput, given);
    if (!device) {
      error = onCard ? noServer + ", and " + backend->title() +
                           " has no input device of that name (iqtone --list-devices lists them)"
                     : "there is no input device " + PrintableName(o.input) +
                           " (iqtone --list-devices lists them)";
      return false;
    }
  }
  info.container = "live input";
  info.format = o.formatGiven ? o.format : kDefaultFormat;
  info.rate = RateFor(o, device);
  Recording recording(o, backend->makeStream(audio::Direction::kInput),
                      device ? device->name : std::string(), store, info);
  if (recording.Run(error)) return true;
  if (onCard && !recording.opened()) {
    error = noServer + ", nor through " + backend->title() + ": " + recording.openError();
  }
  return false;
}

}  // namespace iqtone::analyze
