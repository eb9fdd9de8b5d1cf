// The real iqtone-correct live on JACK, with a JACK client made here on the far side of its
// virtual device: it plays one-sided noise into the device and records the corrected stream
// (transmit), or plays what the card's loop makes of the noise into the corrector and records
// the device (receive). The loop (a real card's, from filter formulas) is applied here to the
// signal, after the corrector when transmitting and before it when receiving; JACK runs every
// client on one clock, so nothing is resampled on the way.
#include <fcntl.h>
#include <fftw3.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../render/support.h"
#include "loop_model.h"
#include "measure/loopprofile.h"
#include "measure/loopresponse.h"
#include "measure/loopstimulus.h"

namespace {

using cd = std::complex<double>;
using rendertest::ReadFile;
using rendertest::ScratchDir;

constexpr int kRate = 48000;
constexpr std::size_t kPeriod = 16384;

std::vector<cd> Dft(std::vector<cd> in, int sign) {
  std::vector<cd> out(in.size());
  fftw_plan plan =
      fftw_plan_dft_1d(static_cast<int>(in.size()), reinterpret_cast<fftw_complex*>(in.data()),
                       reinterpret_cast<fftw_complex*>(out.data()), sign, FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  return out;
}

// Interleaved left/right, `periods` periods of noise filling 200 Hz..0.45 fs above 0 Hz, rms 0.1.
std::vector<double> OneSidedNoise(int periods) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
  std::vector<cd> spectrum(kPeriod);
  for (std::size_t m = 1; m < kPeriod / 2; ++m) {
    const double f = static_cast<double>(m) * kRate / kPeriod;
    if (f >= 200 && f <= 0.45 * kRate) spectrum[m] = std::polar(1.0, phase(gen));
  }
  std::vector<cd> z = Dft(spectrum, +1);
  double power = 0;
  for (const cd& v : z) power += std::norm(v);
  std::vector<double> x;
  for (int p = 0; p < periods; ++p) {
    for (const cd& v : z) {
      x.push_back(0.1 * v.imag() / std::sqrt(power / kPeriod));
      x.push_back(0.1 * v.real() / std::sqrt(power / kPeriod));
    }
  }
  return x;
}

// The worst 47 Hz band of 200 Hz..0.45 fs: power below 0 Hz against above, in dBc. One clock
// runs every JACK client, but the corrector's drift follower still resamples by its estimate of
// the difference (a few ppm, noise of its start): a Kaiser window (beta 16, side lobes below
// -110 dB) keeps the strong side from spreading into the empty one.
double WorstLeakDbc(const std::vector<double>& x, std::size_t from) {
  const double beta = 16.0;
  std::vector<cd> z(kPeriod);
  for (std::size_t i = 0; i < kPeriod; ++i) {
    const double t = 2.0 * static_cast<double>(i) / (kPeriod - 1) - 1.0;
    const double w =
        std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - t * t)) / std::cyl_bessel_i(0.0, beta);
    z[i] = w * cd{x[2 * (from + i) + 1], x[2 * (from + i)]};
  }
  const std::vector<cd> s = Dft(z, -1);
  const double bin = static_cast<double>(kRate) / kPeriod;
  const auto band = static_cast<std::size_t>(std::ceil(47.0 / bin));
  double worst = -1e9;
  for (auto m0 = static_cast<std::size_t>(std::ceil(200 / bin)); (m0 + band) * bin <= 0.45 * kRate;
       m0 += band) {
    double wanted = 0, image = 0;
    for (std::size_t m = m0; m < m0 + band; ++m) {
      wanted += std::norm(s[m]);
      image += std::norm(s[kPeriod - m]);
    }
    worst = std::max(worst, 10 * std::log10(image / wanted));
  }
  return worst;
}

// The card's loop as the calibration tests have it, without their lead-in of other sound: here
// the loop is applied to the stream itself.
looptest::LoopModel Card() {
  looptest::LoopModel m = looptest::CardLike(kRate);
  m.leadSeconds = 0;
  return m;
}

std::string Profile(const ScratchDir& dir) {
  const iqtone::measure::LoopStimulus s = iqtone::measure::PlanLoopStimulus(kRate);
  const std::vector<double> rec =
      looptest::RunLoop(looptest::CardLike(kRate), iqtone::measure::RenderLoopStimulus(s));
  const iqtone::measure::LoopMeasurement m =
      iqtone::measure::MeasureLoop(s, rec.data(), rec.size() / 2);
  EXPECT_TRUE(m.ok) << m.error;
  const std::string path = dir / "card.json";
  rendertest::WriteFile(path, iqtone::measure::ProfileToJson(
                                  iqtone::measure::ProfileFrom(m, kRate, "out", "in", "now")));
  return path;
}

// The other program: plays a stereo signal on its output ports, from its start on, and records
// its input ports, both in its process callback.
class Peer {
 public:
  Peer(std::vector<double> play, std::size_t recordFrames)
      : play_(play.begin(), play.end()), record_(2 * recordFrames) {
    jack_status_t status{};
    client_ = jack_client_open("lcpeer", JackNoStartServer, &status);
    if (client_ == nullptr) return;
    for (int c = 0; c < 2; ++c) {
      const std::string n = std::to_string(c + 1);
      out_[c] = jack_port_register(client_, ("out_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                   JackPortIsOutput, 0);
      in_[c] = jack_port_register(client_, ("in_" + n).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                  JackPortIsInput, 0);
    }
    jack_set_process_callback(client_, &Process, this);
    active_ = jack_activate(client_) == 0;
  }
  ~Peer() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  bool Active() const { return active_; }
  std::string Name() const { return jack_get_client_name(client_); }
  // Plays into `client`'s inputs, or records its outputs.
  bool PlayInto(const std::string& client) {
    for (int c = 0; c < 2; ++c) {
      const std::string n = std::to_string(c + 1);
      if (jack_connect(client_, (Name() + ":out_" + n).c_str(), (client + ":in_" + n).c_str()) != 0)
        return false;
    }
    return true;
  }
  bool RecordFrom(const std::string& client) {
    for (int c = 0; c < 2; ++c) {
      const std::string n = std::to_string(c + 1);
      if (jack_connect(client_, (client + ":out_" + n).c_str(), (Name() + ":in_" + n).c_str()) != 0)
        return false;
    }
    return true;
  }
  void Start() { running_.store(true); }
  bool HasPort(const std::string& port) const {
    return jack_port_by_name(client_, port.c_str()) != nullptr;
  }
  // What was recorded since Start.
  std::vector<double> Recorded() {
    running_.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return {record_.begin(), record_.begin() + 2 * static_cast<long>(recorded_.load())};
  }

 private:
  static int Process(jack_nframes_t frames, void* self) {
    auto* p = static_cast<Peer*>(self);
    float* out[2];
    const float* in[2];
    for (int c = 0; c < 2; ++c) {
      out[c] = static_cast<float*>(jack_port_get_buffer(p->out_[c], frames));
      in[c] = static_cast<const float*>(jack_port_get_buffer(p->in_[c], frames));
    }
    const bool on = p->running_.load();
    const std::size_t playing = p->play_.size() / 2, room = p->record_.size() / 2;
    std::size_t rec = p->recorded_.load();
    for (jack_nframes_t i = 0; i < frames; ++i) {
      const bool plays = on && p->played_ < playing;
      for (int c = 0; c < 2; ++c) out[c][i] = plays ? p->play_[2 * p->played_ + c] : 0.0f;
      if (plays) ++p->played_;
      if (on && rec < room) {
        p->record_[2 * rec] = in[0][i];
        p->record_[2 * rec + 1] = in[1][i];
        ++rec;
      }
    }
    p->recorded_.store(rec);
    return 0;
  }

  std::vector<float> play_, record_;
  jack_client_t* client_ = nullptr;
  jack_port_t* out_[2] = {};
  jack_port_t* in_[2] = {};
  bool active_ = false;
  std::atomic<bool> running_{false};
  std::size_t played_ = 0;
  std::atomic<std::size_t> recorded_{0};
};

class Corrector {
 public:
  Corrector(const ScratchDir& dir, std::vector<std::string> args, const std::string& tag)
      : log_(dir / tag) {
    args.insert(args.begin(), IQTONE_CORRECT_EXE);
    args.push_back("--json");
    ::mkdir(log_.c_str(), 0755);
    const std::string out = log_ + "/stdout", err = log_ + "/stderr";
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Corrector() { Stop(SIGKILL); }
  bool Started() {
    for (int i = 0; i < 800; ++i) {
      if (ReadFile(log_ + "/stdout").find("\"event\":\"started\"") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Events() const { return ReadFile(log_ + "/stdout"); }
  std::string Errors() const { return ReadFile(log_ + "/stderr"); }
  int Stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    const int status = rendertest::WaitWithTimeout(pid_, 10);
    pid_ = -1;
    return status;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

TEST(CorrectLiveJack, EmptiesTheOtherSideThroughTheVirtualClient) {
  ScratchDir dir;
  const std::string profile = Profile(dir);
  const std::vector<double> signal = OneSidedNoise(9);  // 3 s
  for (const bool tx : {true, false}) {
    SCOPED_TRACE(tx ? "transmit" : "receive");
    const std::string name = tx ? "lcv_jtx" : "lcv_jrx";
    Peer peer(tx ? signal : looptest::RunLoop(Card(), signal), signal.size() / 2);
    ASSERT_TRUE(peer.Active());
    std::vector<std::string> args = {"--profile",      profile,     "--direction",
                                     tx ? "tx" : "rx", "--virtual", "jack:" + name};
    args.insert(args.end(), {tx ? "--output" : "--input", "jack:" + peer.Name()});
    Corrector corrector(dir, args, name);
    ASSERT_TRUE(corrector.Started()) << corrector.Errors();
    ASSERT_TRUE(tx ? peer.PlayInto(name) : peer.RecordFrom(name));
    peer.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    std::vector<double> got = peer.Recorded();
    if (tx) got = looptest::RunLoop(Card(), got);
    std::size_t arrived = 0;
    while (2 * arrived < got.size() &&
           std::abs(got[2 * arrived]) + std::abs(got[2 * arrived + 1]) < 0.01)
      ++arrived;
    const std::size_t from = arrived + kRate / 2;
    ASSERT_LE(2 * (from + kPeriod), got.size()) << "the signal arrived at frame " << arrived;
    const double leak = WorstLeakDbc(got, from);
    std::printf("%s on JACK: the empty side at up to %.1f dBc\n", tx ? "tx" : "rx", leak);
    EXPECT_EQ(corrector.Stop(SIGTERM), 0);
    EXPECT_LE(leak, -85.0) << corrector.Events() << corrector.Errors();
    EXPECT_FALSE(peer.HasPort(name + ":in_1")) << "the virtual client outlived its corrector";
  }
}

}  // namespace
