// The play-and-record path of iqtone-calibrate's live run, used as it is.
#include <cstdio>

#include "loopcal/clips.h"
#include "loopcal/liveloop.h"
#include "linearity/loop.h"

namespace iqtone::linearity {

namespace {

// Added to the expected duration of each wait: a clip of 2 s is given 7000 ms to finish before the
// run fails.
constexpr int kSlackMs = 5000;

// Notes go to standard error; progress is asked of the loop as it waits.
class Observer final : public calibrate::LiveObserver {
 public:
  void Note(const std::string& line) override {
    std::fprintf(stderr, "iqtone-linearity: %s\n", line.c_str());
  }
  // Doubles as the progress hook: it runs tick if one is set, and returns false because this
  // program does not cancel a run this way.
  bool Cancelled() override {
    if (tick) tick();
    return false;
  }
  std::function<void()> tick;
};

class ServerLoop final : public PlayRecordLoop {
 public:
  ServerLoop() : loop_(observer_) {}
  // format is kept for PlayAndRecord, which encodes the clip and starts the loop with the same
  // one.
  bool Connect(const std::string& output, const std::string& input, std::int32_t rate,
               dsp::SampleFormat format, std::string& error) {
    format_ = format;
    return loop_.Connect(output, input, rate, error);
  }
  // The loop's own rate, which also turns frames into seconds below; it is not assumed equal to
  // the one asked for.
  std::int32_t Rate() const override { return loop_.Rate(); }

  bool PlayAndRecord(const std::vector<std::complex<double>>& samples, double tailSeconds,
                     const std::function<void(double)>& progress,
                     std::vector<std::complex<float>>& recorded, std::string& error) override {
    std::vector<double> interleaved;
    interleaved.reserve(2 * samples.size());
    for (const auto& z : samples) {
      interleaved.push_back(z.imag());  // left: the sines
      interleaved.push_back(z.real());
    }
    // Play gets a pointer to these bytes, so clip has to outlive the playing.
    const std::vector<std::uint8_t> clip = calibrate::EncodeFrames(interleaved, format_);
    if (!loop_.Start(format_, error)) return false;
    loop_.Play(&clip);
    const double rate = loop_.Rate();
    // Progress is in seconds of the clip: at 48000, 24000 frames pulled past its start report 0.5.
    // Nothing is reported before the clip starts.
    observer_.tick = [&] {
      const auto& p = loop_.Playing();
      if (p.Pulled() > p.ClipStart())
        progress(static_cast<double>(p.Pulled() - p.ClipStart()) / rate);
    };
    const int clipMs = static_cast<int>(1000.0 * static_cast<double>(samples.size()) / rate);
    if (!loop_.RunUntil([&] { return loop_.Playing().Finished(); }, clipMs + kSlackMs, error)) {
      return false;
    }
    // The tail counts from what is recorded once playing has finished, so the sound still on its
    // way through the loop is caught: 0.5 s at 48000 waits for 24000 more samples.
    const std::size_t until =
        loop_.Recorded().iq.size() + static_cast<std::size_t>(tailSeconds * rate);
    if (!loop_.RunUntil([&] { return loop_.Recorded().iq.size() >= until; },
                        static_cast<int>(1000 * tailSeconds) + kSlackMs, error)) {
      return false;
    }
    observer_.tick = nullptr;
    recorded.assign(loop_.Recorded().iq.begin(), loop_.Recorded().iq.end());
    loop_.Close();
    return true;
  }

 private:
  // Must stay declared before loop_, which takes a reference to it on construction; members are
  // built in this order and destroyed in reverse.
  Observer observer_;
  calibrate::LiveLoop loop_;
  dsp::SampleFormat format_ = dsp::SampleFormat::kF32;
};

}  // namespace

// On failure the half-made loop is destroyed and null returned, with the reason left to error.
std::unique_ptr<PlayRecordLoop> ConnectServerLoop(const std::string& output,
                                                  const std::string& input, std::int32_t rate,
                                                  dsp::SampleFormat format, std::string& error) {
  auto loop = std::make_unique<ServerLoop>();
  if (!loop->Connect(output, input, rate, format, error)) return nullptr;
  return loop;
}

}  // namespace iqtone::linearity
