#include "correct/live.h"

#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "audio/devicename.h"
#include "audio/printablename.h"
#include "audio/soundsystem.h"
#include "correct/drift.h"
#include "correct/framering.h"
#include "measure/correctiondesign.h"
#include "measure/widelylinear.h"

namespace iqtone::correct {

namespace {

using audio::Direction;
using audio::PrintableName;

constexpr int kSettleMs = 5000;
// The counts are said and a lost device looked for this often: every wakeup of the main thread
// costs (at 20 ms a tenth of the whole corrector's CPU at 192000 Hz), and a fault said a tenth of
// a second late is said soon enough.
constexpr int kTickMs = 100;
constexpr int kRetryMs = 1000;
constexpr std::size_t kChunk = 1024;  // frames through the filter at a time
constexpr double kMarginMs = 2.0;     // kept waiting beyond the devices' own steps
constexpr double kSameCycleMarginMs = 0.5;
constexpr int kInputLatencyMs = 10;  // asked of a sound server
constexpr int kOutputLatencyMs = 20;

std::atomic<bool> stopAsked{false};

void AskStop(int) { stopAsked.store(true); }

// What the transforms may cost on a sound server, in points times log2(points) per second: a pair
// of 8192-point transforms 94 times a second, what 5757 taps at 192000 Hz need in blocks of
// 10.7 ms.
constexpr double kTransformBudget = 1.0e7;

// The frames per transform block: the shortest power of two from 64 frames up whose transforms
// (one forward, one inverse of the power of two that holds the block and the taps) stay within
// budget, at most blockMs long (budget 0: the longest within blockMs). Shorter blocks add less
// latency but cost more transforms per frame; at 48000 Hz the shortest is cheap, at 192000 Hz the
// taps are long and the frames many, and the budget keeps the blocks long.
std::size_t HopFor(std::int32_t rate, std::size_t taps, double blockMs, double budget) {
  std::size_t hop = 64;
  const auto cost = [&](std::size_t h) {
    std::size_t n = 1;
    while (n < h + taps - 1) n *= 2;
    return static_cast<double>(n) * std::log2(static_cast<double>(n)) * rate /
           static_cast<double>(h);
  };
  while (static_cast<double>(2 * hop) * 1000.0 / rate <= blockMs && cost(hop) > budget) hop *= 2;
  return hop;
}

double Ms(double frames, std::int32_t rate) { return 1000.0 * frames / rate; }

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The input side: what the input device records goes into the ring, through the filter when
// the filter runs here (see Live::openStreams). The filter is cheap enough for the callback (one
// pair of transforms per block, nothing allocated).
class Recorder final : public audio::StreamCallback {
 public:
  Recorder(measure::WidelyLinearFilter* filter, FrameRing& ring) : filter_(filter), ring_(ring) {}

  void push(const std::uint8_t* in, std::size_t frames,
            std::uint64_t lostBefore) noexcept override {
    if (lostBefore > 0) lost.fetch_add(lostBefore, std::memory_order_relaxed);
    largest.store(std::max(largest.load(std::memory_order_relaxed), frames),
                  std::memory_order_relaxed);
    const float* samples = reinterpret_cast<const float*>(in);
    const std::size_t pushed = frames;
    while (frames > 0) {
      const std::size_t n = std::min(frames, kChunk);
      const float* through = samples;
      if (filter_ != nullptr) {
        filter_->Process(samples, scratch_, n);
        through = scratch_;
      }
      const std::size_t taken = ring_.write(through, n);
      if (taken < n) dropped.fetch_add(n - taken, std::memory_order_relaxed);
      samples += 2 * n;
      frames -= n;
    }
    lastFrames.store(pushed, std::memory_order_relaxed);
    lastNs.store(NowNs(), std::memory_order_release);
  }

  std::atomic<std::uint64_t> lost{0};     // by the server or the card
  std::atomic<std::uint64_t> dropped{0};  // the ring was full: the output did not take them
  std::atomic<std::size_t> largest{0};    // frames of the largest push
  // The last push, for the follower to count its frames in as they would have arrived.
  std::atomic<std::size_t> lastFrames{0};
  std::atomic<std::int64_t> lastNs{0};

 private:
  measure::WidelyLinearFilter* filter_;
  FrameRing& ring_;
  float scratch_[2 * kChunk] = {};
};

// The output side: frames from the ring, resampled by the drift follower's ratio, then through
// the filter when it runs here. Silence until the ring holds its target, and again after it ran
// dry (a gap, counted).
class Player final : public audio::StreamCallback {
 public:
  // sameCycle: both devices are served in one cycle of one server (JACK), so the ring never holds
  // more than the larger of their steps at once; elsewhere each side comes at its own time.
  Player(FrameRing& ring, const Recorder& recorder, measure::WidelyLinearFilter* filter,
         std::int32_t rate, bool sameCycle)
      : ring_(ring),
        recorder_(recorder),
        filter_(filter),
        rate_(rate),
        sameCycle_(sameCycle),
        follower_(rate) {}

  std::size_t pull(std::uint8_t* out, std::size_t frames) noexcept override {
    float* samples = reinterpret_cast<float*>(out);
    largest_ = std::max(largest_, frames);
    const std::size_t pushed = recorder_.largest.load(std::memory_order_relaxed);
    const double target =
        static_cast<double>(sameCycle_ ? std::max(pushed, largest_) : pushed + largest_) +
        (sameCycle_ ? kSameCycleMarginMs : kMarginMs) * rate_ / 1000.0 +
        static_cast<double>(extra_);
    target_.store(target, std::memory_order_relaxed);
    const double fill = static_cast<double>(ring_.available() + resampler_.held());
    if (!primed_) {
      std::fill(samples, samples + 2 * frames, 0.0f);
      if (fill >= target) {  // what came beyond the target meanwhile would only add latency
        primed_ = true;
        const auto excess = static_cast<std::size_t>(fill - target);
        follower_.reset(fill - static_cast<double>(ring_.skip(excess)));
      }
      return frames;
    }
    const std::size_t got = resampler_.pull(ring_, samples, frames, follower_.ratio());
    if (filter_ != nullptr) filter_->Process(samples, samples, got);
    if (got < frames) {  // dry: a gap; wait for the target again, with a little more of it
      std::fill(samples + 2 * got, samples + 2 * frames, 0.0f);
      filled.fetch_add(frames - got, std::memory_order_relaxed);
      gaps.fetch_add(1, std::memory_order_relaxed);
      extra_ = std::min<std::size_t>(extra_ + rate_ / 500, rate_ / 25);
      primed_ = false;
      return frames;
    }
    const double since =
        static_cast<double>(NowNs() - recorder_.lastNs.load(std::memory_order_acquire)) * 1e-9;
    follower_.update(
        ArrivalFill(fill, static_cast<double>(recorder_.lastFrames.load(std::memory_order_relaxed)),
                    since, rate_),
        target, frames);
    driftPpm.store(follower_.driftPpm(), std::memory_order_relaxed);
    return frames;
  }

  double target() const { return target_.load(std::memory_order_relaxed); }

  std::atomic<std::uint64_t> filled{0};  // frames of silence played in gaps
  std::atomic<std::uint64_t> gaps{0};
  std::atomic<double> driftPpm{0};

 private:
  FrameRing& ring_;
  const Recorder& recorder_;
  measure::WidelyLinearFilter* filter_;
  std::int32_t rate_;
  bool sameCycle_;
  DriftFollower follower_;
  DriftResampler resampler_;
  bool primed_ = false;
  std::size_t largest_ = 0;
  std::size_t extra_ = 0;
  std::atomic<double> target_{0};
};

struct Endpoints {
  std::string input, output;  // as the streams open them ("" the default)
  std::string inputShown, outputShown;
};

class Live {
 public:
  Live(const Options& o, const measure::CalibrationProfile& p) : o_(o), profile_(p) {}
  ~Live() { stop(); }

  int run();

 private:
  bool connect(std::string& error);
  bool makeVirtual(std::string& error);
  bool waitForDevice(audio::SoundSystem& system, Direction d, const std::string& name);
  bool openStreams(std::string& error);
  void closeStreams();
  void onEvent(const audio::StreamEvent& e, bool output);
  void tick();
  void retry();
  void stop();
  void say(const std::string& event, const std::string& line, nlohmann::json fields = {});
  void sayStart();
  void sayCounts();
  void sayEnd();
  double latencyMs() const;

  const Options& o_;
  const measure::CalibrationProfile& profile_;
  std::optional<QCoreApplication> app_;
  std::shared_ptr<audio::SoundSystem> play_, record_;
  audio::VirtualDevices* virtual_ = nullptr;
  audio::VirtualDevices::Made made_;
  Endpoints ends_;
  measure::CorrectionFilter design_;
  std::unique_ptr<measure::WidelyLinearFilter> filter_;
  std::unique_ptr<FrameRing> ring_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<Player> player_;
  std::unique_ptr<audio::AudioStream> in_, out_;
  QEventLoop* loop_ = nullptr;
  bool onJack_ = false;  // both devices on JACK
  bool broken_ = false;  // the streams ended; reopened at the next retry
  bool stopped_ = false;
  QElapsedTimer sinceRetry_;
  // What was said already.
  std::uint64_t saidLost_ = 0, saidDropped_ = 0, saidFilled_ = 0, saidUnderruns_ = 0;
  std::uint64_t repeated_ = 0, saidRepeated_ = 0;
  double saidDrift_ = 0;
  bool driftSaid_ = false;
  QElapsedTimer running_;
  bool warnedRate_[2] = {false, false};
};

void Live::say(const std::string& event, const std::string& line, nlohmann::json fields) {
  if (o_.json) {
    fields["event"] = event;
    fields["line"] = line;  // what a window shows a user, in the same words
    std::printf("%s\n", fields.dump().c_str());
    std::fflush(stdout);
    return;
  }
  std::fprintf(stderr, "iqtone-correct: %s\n", line.c_str());
}

bool Live::waitForDevice(audio::SoundSystem& system, Direction d, const std::string& name) {
  QElapsedTimer clock;
  clock.start();
  while (!system.findDevice(d, name) && clock.elapsed() < kSettleMs) {
    QEventLoop wait;
    QTimer::singleShot(10, &wait, &QEventLoop::quit);
    wait.exec();
  }
  return system.findDevice(d, name).has_value();
}

bool Live::makeVirtual(std::string& error) {
  audio::SoundBackend* backend = play_->route(o_.virtualName);
  virtual_ = backend != nullptr && backend->state() == audio::SoundBackend::State::kReady
                 ? backend->virtualDevices()
                 : nullptr;
  if (virtual_ == nullptr) {
    error = "cannot make the virtual device " + PrintableName(o_.virtualName) + ": " +
            (backend == nullptr || backend->state() != audio::SoundBackend::State::kReady
                 ? std::string("no sound server could be reached; start PulseAudio or PipeWire")
                 : backend->title() +
                       " makes no virtual devices; connect the program to its ports directly "
                       "with --input and --output");
    return false;
  }
  if (const int swept = virtual_->sweepLeftBehind(); swept > 0) {
    say("swept",
        std::to_string(swept) +
            " virtual device(s) left behind by an iqtone-correct that "
            "ended without removing them were removed",
        {{"removed", swept}});
  }
  // "jack:NAME" is made on JACK as NAME; a plain name on the sound server.
  const audio::DeviceName parsed = audio::ParseDeviceName(o_.virtualName);
  const std::string name =
      parsed.backend.empty() ? o_.virtualName : o_.virtualName.substr(parsed.backend.size() + 1);
  if (!virtual_->makeDevice(name, name, profile_.rate, made_, error)) {
    virtual_ = nullptr;
    error = "cannot make the virtual device " + PrintableName(o_.virtualName) + ": " + error +
            "; choose another name";
    return false;
  }
  if (!waitForDevice(*play_, Direction::kOutput, made_.output) ||
      !waitForDevice(*record_, Direction::kInput, made_.input) ||
      !waitForDevice(*play_, Direction::kInput, made_.input) ||
      !waitForDevice(*record_, Direction::kOutput, made_.output)) {
    error = "the virtual device " + PrintableName(o_.virtualName) +
            " was made but the sound server does not list it; try again";
    return false;
  }
  return true;
}

bool Live::connect(std::string& error) {
  static int argc = 1;
  static char program[] = "iqtone-correct";
  static char* argv[] = {program, nullptr};
  if (QCoreApplication::instance() == nullptr) app_.emplace(argc, argv);
  play_ = audio::MakeSoundSystem();
  // The recording's own: PipeWire's PulseAudio service holds back the recorded frames of a
  // client that also plays.
  record_ = audio::MakeSoundSystem();
  play_->waitSettled(kSettleMs);
  record_->waitSettled(kSettleMs);
  const bool tx = o_.direction == measure::CorrectionDirection::kTransmit;
  if (!o_.virtualName.empty() && !makeVirtual(error)) return false;
  const auto plain = [](const std::string& n) { return n == "default" ? std::string() : n; };
  ends_.input = o_.virtualName.empty() || !tx ? plain(o_.liveInput) : made_.input;
  ends_.output = o_.virtualName.empty() || tx ? plain(o_.liveOutput) : made_.output;
  ends_.inputShown = o_.virtualName.empty() || !tx ? o_.liveInput : made_.input;
  ends_.outputShown = o_.virtualName.empty() || tx ? o_.liveOutput : made_.output;
  for (const auto& [system, d, name, shown] :
       {std::tuple{record_.get(), Direction::kInput, ends_.input, ends_.inputShown},
        std::tuple{play_.get(), Direction::kOutput, ends_.output, ends_.outputShown}}) {
    if (system->route(name) == nullptr) {
      error = "no sound server or sound card can take " + PrintableName(shown);
      return false;
    }
    if (!name.empty() && !system->findDevice(d, name)) {
      error = std::string("there is no ") + (d == Direction::kInput ? "input" : "output") +
              " device " + PrintableName(shown) + "; iqtone --list-devices lists them";
      return false;
    }
  }
  return true;
}

bool Live::openStreams(std::string& error) {
  ring_ = std::make_unique<FrameRing>(static_cast<std::size_t>(profile_.rate));
  filter_->Reset();
  // The resampler that follows the clocks sits on the output side, and must stay away from the
  // loop: its response changes a little with its phase, which the loop's difference between the
  // channels would turn into an image if it stood between filter and loop. So the filter runs
  // after it when transmitting (resampler, filter, loop) and before it when receiving (loop,
  // filter, resampler).
  const bool tx = o_.direction == measure::CorrectionDirection::kTransmit;
  recorder_ = std::make_unique<Recorder>(tx ? nullptr : filter_.get(), *ring_);
  player_ = std::make_unique<Player>(*ring_, *recorder_, tx ? filter_.get() : nullptr,
                                     profile_.rate, onJack_);
  in_ = record_->makeStream(Direction::kInput);
  out_ = play_->makeStream(Direction::kOutput);
  audio::StreamConfig config;
  config.format = {profile_.rate, 2, audio::Encoding::kF32};
  config.direction = Direction::kInput;
  config.device = ends_.input;
  config.latencyMs = kInputLatencyMs;
  config.periodMs = kInputLatencyMs / 2;
  if (!in_->open(config, recorder_.get(),
                 [this](const audio::StreamEvent& e) { onEvent(e, false); })) {
    error = "cannot record " + PrintableName(ends_.inputShown) + ": " + in_->lastError();
    return false;
  }
  config.direction = Direction::kOutput;
  config.device = ends_.output;
  config.latencyMs = kOutputLatencyMs;
  if (!out_->open(config, player_.get(),
                  [this](const audio::StreamEvent& e) { onEvent(e, true); })) {
    error = "cannot play on " + PrintableName(ends_.outputShown) + ": " + out_->lastError();
    in_->close();
    return false;
  }
  in_->start();
  out_->start();
  broken_ = false;
  return true;
}

void Live::closeStreams() {
  if (out_) out_->close();
  if (in_) in_->close();
}

void Live::onEvent(const audio::StreamEvent& e, bool output) {
  const std::string name = PrintableName(output ? ends_.outputShown : ends_.inputShown);
  const char* what = output ? "output" : "input";
  std::string why;
  switch (e.kind) {
    case audio::StreamEventKind::kServerLost:
      why = "the sound server went away";
      break;
    case audio::StreamEventKind::kDeviceGone:
      why = std::string("the ") + what + " device " + name + " went away";
      break;
    case audio::StreamEventKind::kFailed:
      why = std::string(output ? "cannot play on " : "cannot record ") + name + ": " + e.message;
      break;
    case audio::StreamEventKind::kRateDiffers:
      if (!warnedRate_[output]) {
        warnedRate_[output] = true;
        say("resampled",
            "the sound server resamples: " + name + " runs at " + std::to_string(e.serverRate) +
                " Hz, the correction at " + std::to_string(profile_.rate) +
                " Hz; the profile holds only if it was measured through the same resampler",
            {{"device", name}, {"device_rate", e.serverRate}});
      }
      return;
    case audio::StreamEventKind::kDiscontinuity:
      repeated_ += e.frames;
      return;
    case audio::StreamEventKind::kRunning:
      return;
  }
  if (broken_) return;
  broken_ = true;
  say("stopped", "stopped correcting: " + why + "; waiting for it to come back", {{"reason", why}});
  sinceRetry_.start();
  QTimer::singleShot(0, [this] { closeStreams(); });
}

void Live::retry() {
  if (sinceRetry_.elapsed() < kRetryMs) return;
  sinceRetry_.start();
  closeStreams();
  play_->reconnect();  // nothing for a backend that is there
  record_->reconnect();
  for (const auto& [system, name] :
       {std::pair{record_.get(), ends_.input}, std::pair{play_.get(), ends_.output}}) {
    const audio::SoundBackend* b = system->route(name);
    if (b == nullptr || b->state() != audio::SoundBackend::State::kReady ||
        !b->devicesKnown(Direction::kOutput) || !b->devicesKnown(Direction::kInput))
      return;
  }
  std::string error;
  // A server that came back has lost the virtual device with its old self: made again.
  if (!o_.virtualName.empty() && !play_->findDevice(Direction::kOutput, made_.output)) {
    if (virtual_ != nullptr) virtual_->removeDevice();
    if (!makeVirtual(error)) return;
  }
  for (const auto& [system, d, name] :
       {std::tuple{record_.get(), Direction::kInput, ends_.input},
        std::tuple{play_.get(), Direction::kOutput, ends_.output}}) {
    if (!name.empty() && !system->findDevice(d, name)) return;
  }
  if (!openStreams(error)) {
    closeStreams();
    broken_ = true;
    return;
  }
  say("resumed", "correcting again: " + PrintableName(ends_.inputShown) + " to " +
                     PrintableName(ends_.outputShown) + " (a gap of the time it was away)");
}

void Live::sayCounts() {
  const std::uint64_t lost = recorder_->lost.load(), dropped = recorder_->dropped.load(),
                      filled = player_->filled.load();
  const std::uint64_t underruns = out_ ? out_->info().underruns : 0;
  if (lost + repeated_ > saidLost_ + saidRepeated_) {
    say("lost",
        std::to_string(lost + repeated_ - saidLost_ - saidRepeated_) +
            " frames lost or repeated by " + PrintableName(ends_.inputShown) + " (" +
            std::to_string(lost + repeated_) +
            " in all): the server or the card did not keep up; a gap in the corrected stream",
        {{"side", "input"},
         {"frames", lost + repeated_ - saidLost_ - saidRepeated_},
         {"total", lost + repeated_}});
    saidLost_ = lost;
    saidRepeated_ = repeated_;
  }
  if (dropped > saidDropped_) {
    say("dropped",
        std::to_string(dropped - saidDropped_) +
            " frames dropped: " + PrintableName(ends_.outputShown) + " took them too slowly (" +
            std::to_string(dropped) + " in all); is it running?",
        {{"side", "output"}, {"frames", dropped - saidDropped_}, {"total", dropped}});
    saidDropped_ = dropped;
  }
  if (filled > saidFilled_ || underruns > saidUnderruns_) {
    say("gap",
        std::to_string(filled - saidFilled_) + " frames of silence played on " +
            PrintableName(ends_.outputShown) + " (" + std::to_string(filled) +
            " in all): the input came late; the buffer grows a little",
        {{"side", "output"},
         {"frames", filled - saidFilled_},
         {"total", filled},
         {"underruns", underruns}});
    saidFilled_ = filled;
    saidUnderruns_ = underruns;
  }
  const double drift = player_->driftPpm.load();
  if (running_.elapsed() > 20000 && (!driftSaid_ || std::abs(drift - saidDrift_) > 20)) {
    driftSaid_ = true;
    saidDrift_ = drift;
    char b[64];
    std::snprintf(b, sizeof b, "%+.0f ppm", drift);
    say("drift",
        std::string("the two clocks differ by ") + b +
            " (the input's faster when positive); followed by resampling, without a gap",
        {{"drift_ppm", drift}});
  }
}

void Live::tick() {
  if (stopAsked.load()) {
    loop_->quit();
    return;
  }
  if (broken_) {
    retry();
    return;
  }
  sayCounts();
}

double Live::latencyMs() const {
  const double buffers = player_ ? player_->target() : 0;
  // What the devices were asked to keep; JACK keeps one period, which the ring's target holds.
  const double devices = onJack_ ? 0.0 : kInputLatencyMs + kOutputLatencyMs;
  return Ms(static_cast<double>(design_.delayFrames + filter_->BlockLatency()) + buffers,
            profile_.rate) +
         devices;
}

void Live::sayStart() {
  const double filterMs = Ms(static_cast<double>(design_.delayFrames), profile_.rate);
  const double blockMs = Ms(static_cast<double>(filter_->BlockLatency()), profile_.rate);
  char b[320];
  std::snprintf(b, sizeof b,
                "correcting %s (%s) from %s to %s at %d Hz: %zu taps; latency added about %.0f ms "
                "(filter %.1f ms, blocks %.1f ms, the devices' buffers the rest)",
                o_.profile.c_str(), measure::CorrectionDirectionName(o_.direction),
                PrintableName(ends_.inputShown).c_str(), PrintableName(ends_.outputShown).c_str(),
                profile_.rate, design_.h1.size(), latencyMs(), filterMs, blockMs);
  std::string line = b;
  if (!o_.virtualName.empty()) {
    line += o_.direction == measure::CorrectionDirection::kTransmit
                ? "; programs play into " + made_.output
                : "; programs record from " + made_.input;
  }
  say("started", line,
      {{"profile", o_.profile},
       {"direction", measure::CorrectionDirectionName(o_.direction)},
       {"input", ends_.inputShown},
       {"output", ends_.outputShown},
       {"virtual", o_.virtualName},
       {"rate", profile_.rate},
       {"taps", design_.h1.size()},
       {"filter_delay_ms", filterMs},
       {"block_ms", blockMs},
       {"latency_ms", latencyMs()},
       {"virtual_device", o_.virtualName.empty() ? std::string()
                          : o_.direction == measure::CorrectionDirection::kTransmit
                              ? made_.output
                              : made_.input}});
}

void Live::sayEnd() {
  const std::uint64_t lost = recorder_ ? recorder_->lost.load() + repeated_ : 0;
  const std::uint64_t dropped = recorder_ ? recorder_->dropped.load() : 0;
  const std::uint64_t filled = player_ ? player_->filled.load() : 0;
  const double drift = player_ ? player_->driftPpm.load() : 0;
  char b[256];
  std::snprintf(b, sizeof b,
                "stopped: %.1f s corrected; frames lost or repeated on the input %llu, dropped "
                "%llu, silence played %llu; clock drift %+.0f ppm",
                running_.elapsed() / 1000.0, static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(filled),
                drift);
  say("ended", b,
      {{"seconds", running_.elapsed() / 1000.0},
       {"input_lost_or_repeated", lost},
       {"dropped", dropped},
       {"silence_frames", filled},
       {"drift_ppm", drift}});
}

void Live::stop() {
  if (stopped_) return;
  stopped_ = true;
  closeStreams();
  if (virtual_ != nullptr) virtual_->removeDevice();
  virtual_ = nullptr;
}

int Live::run() {
  struct sigaction action = {};
  action.sa_handler = AskStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::string error;
  const auto fail = [&](const std::string& line) {
    stop();
    std::fprintf(stderr, "iqtone-correct: %s\n", line.c_str());
    return 1;
  };
  if (!connect(error)) return fail(error);
  measure::CorrectionDesignLimits limits;
  limits.shortestDelay = true;
  design_ = measure::DesignCorrection(profile_, o_.direction, limits);
  // Blocks short enough for JACK's latency; on a sound server as short as the transforms' budget
  // allows: the streams' own steps there are longer, but what the blocks add comes on top.
  const auto onJack = [this](audio::SoundSystem& s, const std::string& device) {
    const audio::SoundBackend* b = s.route(device);
    return b != nullptr && b->id() == "jack";
  };
  onJack_ = onJack(*play_, ends_.output) && onJack(*record_, ends_.input);
  filter_ = std::make_unique<measure::WidelyLinearFilter>(
      design_.h1, design_.h2,
      onJack_ ? HopFor(profile_.rate, design_.h1.size(), 2.7, 0)
              : HopFor(profile_.rate, design_.h1.size(), 11.0, kTransformBudget));
  if (!openStreams(error)) return fail(error);
  running_.start();
  QEventLoop loop;
  loop_ = &loop;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
  timer.start(kTickMs);
  QTimer::singleShot(300, [this] {
    if (!stopAsked.load()) sayStart();
  });
  if (!stopAsked.load()) loop.exec();
  loop_ = nullptr;
  sayCounts();
  stop();
  sayEnd();
  return 0;
}

}  // namespace

int RunLive(const Options& o, const measure::CalibrationProfile& profile) {
  Live live(o, profile);
  return live.run();
}

}  // namespace iqtone::correct
