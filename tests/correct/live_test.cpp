// The real iqtone-correct live through the private sound servers, with another program on the
// far side of its virtual device: pacat plays one-sided noise into it (transmit) or parec records
// from it (receive), and the card is the calibration tests' loop (two f32 null sinks with
// loop_relay between them, the loop of a real card from filter formulas). The profile is that
// loop's, calibrated offline as iqtone-calibrate does it. What leaks into the empty side of 0 Hz
// is read band by band; then the device's life: refused when its name is taken, removed on
// SIGTERM, and one left by a killed corrector swept by the next; and a run that outlives its card
// and its server going away and coming back.
#include <fcntl.h>
#include <fftw3.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../audio/sound_test_support.h"
#include "../calibrate/loop_sinks.h"
#include "loop_model.h"
#include "measure/loopprofile.h"
#include "measure/loopresponse.h"
#include "measure/loopstimulus.h"

namespace {

using cd = std::complex<double>;
using looptest::LoopSinks;
using looptest::Relay;
using looptest::Shell;
using rendertest::ReadFile;
using rendertest::ScratchDir;

constexpr int kRate = 48000;
constexpr std::size_t kPeriod = 16384;  // frames of the signal's period, and of the transform

std::vector<cd> Dft(std::vector<cd> in, int sign) {
  std::vector<cd> out(in.size());
  fftw_plan plan =
      fftw_plan_dft_1d(static_cast<int>(in.size()), reinterpret_cast<fftw_complex*>(in.data()),
                       reinterpret_cast<fftw_complex*>(out.data()), sign, FFTW_ESTIMATE);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  return out;
}

// One period of complex noise filling lo..hi Hz above 0 Hz and nothing below, rms 0.1.
std::vector<cd> OneSidedNoise(double lo, double hi) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
  std::vector<cd> spectrum(kPeriod);
  for (std::size_t m = 1; m < kPeriod / 2; ++m) {
    const double f = static_cast<double>(m) * kRate / kPeriod;
    if (f >= lo && f <= hi) spectrum[m] = std::polar(1.0, phase(gen));
  }
  std::vector<cd> z = Dft(spectrum, +1);
  double power = 0;
  for (const cd& v : z) power += std::norm(v);
  for (cd& v : z) v *= 0.1 / std::sqrt(power / kPeriod);
  return z;
}

// The worst band (47 Hz wide) from lo to hi: power below 0 Hz against power above, in dBc. The
// corrector resamples by the clocks' drift, so what it plays is no exact period of the signal:
// a Kaiser window (beta 16, side lobes below -110 dB) keeps the strong side's bins from
// spreading into the empty one.
struct Leak {
  double dbc = -1e9;
  double hz = 0;
};

Leak WorstLeak(std::vector<cd> period, double lo, double hi) {
  const double beta = 16.0;
  for (std::size_t i = 0; i < kPeriod; ++i) {
    const double t = 2.0 * static_cast<double>(i) / (kPeriod - 1) - 1.0;
    period[i] *=
        std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - t * t)) / std::cyl_bessel_i(0.0, beta);
  }
  const std::vector<cd> s = Dft(period, -1);
  const double bin = static_cast<double>(kRate) / kPeriod;
  const auto band = static_cast<std::size_t>(std::ceil(47.0 / bin));
  Leak worst;
  for (auto m0 = static_cast<std::size_t>(std::ceil(lo / bin)); (m0 + band) * bin <= hi;
       m0 += band) {
    double wanted = 0, image = 0;
    for (std::size_t m = m0; m < m0 + band; ++m) {
      wanted += std::norm(s[m]);
      image += std::norm(s[kPeriod - m]);
    }
    if (const double dbc = 10 * std::log10(image / wanted); dbc > worst.dbc)
      worst = {dbc, (static_cast<double>(m0) + band / 2.0) * bin};
  }
  return worst;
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

bool HasSink(const std::string& name) {
  return Shell("pactl list short sinks").find("\t" + name + "\t") != std::string::npos;
}

// iqtone-correct in the background, its events (--json) in a file.
class Corrector {
 public:
  // json: its events as JSON on standard output, else as lines on standard error.
  Corrector(const ScratchDir& dir, std::vector<std::string> args, const std::string& tag,
            bool json = true)
      : log_(dir / tag), json_(json) {
    args.insert(args.begin(), IQTONE_CORRECT_EXE);
    if (json) args.push_back("--json");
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
  pid_t Pid() const { return pid_; }
  // Waits for the event named `event`; false when the program ended first or it did not come.
  // Without --json: the text that starts its line on standard error.
  bool WaitFor(const std::string& event, int ms = 8000, std::size_t count = 1) {
    for (int i = 0; i < ms / 10; ++i) {
      if (Count(event) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::size_t Count(const std::string& event) const {
    const std::string text = json_ ? Events() : Errors();
    const std::string key = json_ ? "\"event\":\"" + event + "\"" : "\niqtone-correct: " + event;
    std::size_t n = 0;
    for (std::size_t at = ("\n" + text).find(key); at != std::string::npos;
         at = ("\n" + text).find(key, at + 1))
      ++n;
    return n;
  }
  std::string Events() const { return ReadFile(log_ + "/stdout"); }
  std::string Errors() const { return ReadFile(log_ + "/stderr"); }
  // The exit status after sig.
  int Stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    const int status = rendertest::WaitWithTimeout(pid_, 10);
    pid_ = -1;
    return status;
  }

 private:
  std::string log_;  // the folder of its standard output and error
  bool json_;
  pid_t pid_ = -1;
};

// Frames of f32 stereo as right + i left.
std::vector<cd> Complex(const std::string& raw, std::size_t from, std::size_t n) {
  std::vector<cd> z(n);
  const auto* f = reinterpret_cast<const float*>(raw.data());
  for (std::size_t i = 0; i < n; ++i) z[i] = {f[2 * (from + i) + 1], f[2 * (from + i)]};
  return z;
}

TEST(CorrectLive, EmptiesTheOtherSideThroughTheVirtualDevice) {
  ScratchDir dir;
  const std::string profile = Profile(dir);
  LoopSinks sinks(kRate);
  ASSERT_TRUE(sinks.Made());
  Relay relay(dir, sinks, kRate);
  ASSERT_TRUE(relay.Ready());
  const std::vector<cd> period = OneSidedNoise(200, 0.45 * kRate);
  std::string signal;
  for (int p = 0; p < 15; ++p) {  // 5 s
    for (const cd& v : period) {
      const float lr[2] = {static_cast<float>(v.imag()), static_cast<float>(v.real())};
      signal.append(reinterpret_cast<const char*>(lr), sizeof lr);
    }
  }
  rendertest::WriteFile(dir / "signal.raw", signal);
  const std::string pa = " --raw --format=float32le --rate=48000 --channels=2 -d ";
  for (const bool tx : {true, false}) {
    SCOPED_TRACE(tx ? "transmit" : "receive");
    const std::string name = tx ? "lcv_tx" : "lcv_rx";
    std::vector<std::string> args = {"--profile",      profile,     "--direction",
                                     tx ? "tx" : "rx", "--virtual", name};
    if (tx) args.insert(args.end(), {"--output", sinks.out});
    if (!tx) args.insert(args.end(), {"--input", sinks.in + ".monitor"});
    Corrector corrector(dir, args, name);
    ASSERT_TRUE(corrector.WaitFor("started")) << corrector.Errors();
    EXPECT_TRUE(HasSink(name));
    // The other program: plays into the virtual device, or into the card; and what comes out.
    const std::string playInto = tx ? name : sinks.out;
    const std::string recordFrom = tx ? sinks.in + ".monitor" : name + ".monitor";
    ChildProcess rec({"sh", "-c", "exec parec" + pa + recordFrom}, dir / "out.raw");
    ChildProcess play(
        {"sh", "-c", "exec pacat --playback" + pa + playInto + " " + dir / "signal.raw"});
    std::this_thread::sleep_for(std::chrono::milliseconds(4300));
    rec.Stop(SIGTERM);
    const std::string out = ReadFile(dir / "out.raw");
    const std::size_t frames = out.size() / 8;
    // A period well inside the signal: from a second after it arrived, the loop, the relay's
    // queue and the corrector have settled, and the signal still plays.
    const std::vector<cd> all = Complex(out, 0, frames);
    std::size_t arrived = 0;
    while (arrived < frames && std::abs(all[arrived]) < 0.01) ++arrived;
    const std::size_t from = arrived + kRate;
    ASSERT_LE(from + kPeriod, frames)
        << "recorded " << frames << " frames, the signal from " << arrived;
    const std::vector<cd> z(all.begin() + static_cast<long>(from),
                            all.begin() + static_cast<long>(from + kPeriod));
    double power = 0;
    for (const cd& v : z) power += std::norm(v);
    ASSERT_GT(std::sqrt(power / kPeriod), 0.05) << "the signal did not come through";
    const Leak leak = WorstLeak(z, 200, 0.45 * kRate);
    std::printf("%s: the empty side at up to %.1f dBc (at -%.0f Hz)\n", tx ? "tx" : "rx", leak.dbc,
                leak.hz);
    EXPECT_LE(leak.dbc, -85.0);
    EXPECT_EQ(corrector.Stop(SIGTERM), 0);
    EXPECT_FALSE(HasSink(name)) << "the virtual device outlived its corrector";
    const std::string events = corrector.Events();
    EXPECT_NE(events.find("\"event\":\"ended\""), std::string::npos) << events;
    EXPECT_EQ(events.find("\"event\":\"gap\""), std::string::npos) << events;
  }
}

TEST(CorrectLive, VirtualDeviceIsOursAlone) {
  ScratchDir dir;
  const std::string profile = Profile(dir);
  const std::string card = std::getenv("IQTONE_TEST_SINK");
  // A name the server has already: refused, and that device stays.
  {
    Corrector taken(
        dir, {"--profile", profile, "--direction", "tx", "--virtual", card, "--output", card},
        "taken");
    const int status = taken.Stop(0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string err = taken.Errors();
    EXPECT_EQ(err.rfind("iqtone-correct: cannot make the virtual device", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_TRUE(HasSink(card));
  }
  // A corrector killed outright leaves its device; the next one of the name sweeps it first.
  const std::vector<std::string> args = {"--profile", profile,    "--direction", "tx",
                                         "--virtual", "lcv_left", "--output",    card};
  {
    Corrector killed(dir, args, "killed");
    ASSERT_TRUE(killed.WaitFor("started")) << killed.Errors();
    killed.Stop(SIGKILL);
  }
  EXPECT_TRUE(HasSink("lcv_left"));
  Corrector next(dir, args, "next");
  ASSERT_TRUE(next.WaitFor("started")) << next.Errors();
  EXPECT_NE(next.Events().find("\"event\":\"swept\""), std::string::npos) << next.Events();
  EXPECT_TRUE(HasSink("lcv_left"));
  EXPECT_EQ(next.Stop(SIGINT), 0);
  EXPECT_FALSE(HasSink("lcv_left"));
}

// CPU time (user and system, all threads) of a process, in seconds.
double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < stat.size() && fields.size() < 13) {
    const std::size_t space = stat.find(' ', at);
    fields.push_back(stat.substr(at, space - at));
    at = space == std::string::npos ? stat.size() : space + 1;
  }
  if (fields.size() < 13) return -1;  // utime and stime are the 12th and 13th after the name
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The share of one core a process takes over ms milliseconds.
double CpuShare(pid_t pid, int ms) {
  const double before = CpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const double after = CpuSeconds(pid);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  return (after - before) / took.count();
}

// The rms of the loudest 0.1 s of what a source carries, parec recording it (f32) until 1 s
// came (a PulseAudio null sink's monitor may hand its first frames over a second late); 0 when
// that did not come within 6 s.
double LoudestRms(const ScratchDir& dir, const std::string& source) {
  const std::string file = dir / "level.raw";
  ChildProcess rec({"sh", "-c",
                    "exec parec --latency-msec=20 --raw --format=float32le --rate=48000 "
                    "--channels=2 -d " +
                        source},
                   file);
  constexpr std::size_t kWanted = kRate, kWindow = kRate / 10;
  for (int i = 0; i < 600 && ReadFile(file).size() < 8 * kWanted; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rec.Stop(SIGTERM);
  const std::string raw = ReadFile(file);
  const std::size_t frames = raw.size() / 8;
  if (frames < kWanted) return 0;
  const auto* f = reinterpret_cast<const float*>(raw.data());
  double loudest = 0;
  for (std::size_t at = 0; at + kWindow <= frames; at += kWindow / 2) {
    double sum = 0;
    for (std::size_t i = 2 * at; i < 2 * (at + kWindow); ++i) sum += double{f[i]} * f[i];
    loudest = std::max(loudest, std::sqrt(sum / (2 * kWindow)));
  }
  return loudest;
}

std::string LoadCard(const std::string& name) {
  return Shell("pactl load-module module-null-sink sink_name=" + name +
               " rate=48000 format=float32le channels=2 2>/dev/null");
}

// A program plays a tone into the virtual device all along; the card (a null sink) is unloaded
// and loaded again, then the whole server is stopped and started. Each time: one line for the
// fault, the virtual device kept (made again on the new server), no spinning while waiting, and
// the tone on the card again once it is back; nothing left behind at the end.
TEST(CorrectLive, OutlivesTheCardAndTheServerGoingAway) {
  ScratchDir dir;
  const std::string profile = Profile(dir);
  std::string tone;
  for (int i = 0; i < 30 * kRate; ++i) {
    const double phase = 2 * std::numbers::pi * 1000.0 * i / kRate;
    const float lr[2] = {static_cast<float>(0.3 * std::sin(phase)),
                         static_cast<float>(0.3 * std::cos(phase))};
    tone.append(reinterpret_cast<const char*>(lr), sizeof lr);
  }
  rendertest::WriteFile(dir / "tone.raw", tone);
  const auto play = [&] {
    return std::make_unique<ChildProcess>(std::vector<std::string>{
        "sh", "-c",
        "exec pacat --playback --raw --format=float32le --rate=48000 --channels=2 -d lcf_v " +
            dir / "tone.raw"});
  };
  std::string card = LoadCard("lcf_card");
  ASSERT_FALSE(card.empty());
  Corrector corrector(
      dir,
      {"--profile", profile, "--direction", "tx", "--virtual", "lcf_v", "--output", "lcf_card"},
      "faults", false);
  ASSERT_TRUE(corrector.WaitFor("correcting")) << corrector.Errors();
  auto player = play();
  EXPECT_GT(LoudestRms(dir, "lcf_card.monitor"), 0.15) << "the tone does not reach the card";

  // The card goes away and comes back.
  Shell("pactl unload-module " + card);
  ASSERT_TRUE(corrector.WaitFor("stopped correcting")) << corrector.Errors();
  EXPECT_TRUE(HasSink("lcf_v")) << "the virtual device went with the card";
  EXPECT_LT(CpuShare(corrector.Pid(), 1500), 0.05) << "it spins while the card is away";
  card = LoadCard("lcf_card");
  ASSERT_TRUE(corrector.WaitFor("correcting again", 8000)) << corrector.Errors();
  EXPECT_GT(LoudestRms(dir, "lcf_card.monitor"), 0.15) << "the tone did not come back to the card";

  // The server goes away and comes back, with the card.
  ASSERT_TRUE(ServerCtl("stop"));
  ASSERT_TRUE(corrector.WaitFor("stopped correcting", 8000, 2)) << corrector.Errors();
  EXPECT_LT(CpuShare(corrector.Pid(), 1500), 0.05) << "it spins while the server is away";
  player.reset();
  ASSERT_TRUE(ServerCtl("start"));
  card = LoadCard("lcf_card");
  ASSERT_FALSE(card.empty());
  ASSERT_TRUE(corrector.WaitFor("correcting again", 15000, 2)) << corrector.Errors();
  EXPECT_TRUE(HasSink("lcf_v")) << "the virtual device was not made again";
  player = play();
  EXPECT_GT(LoudestRms(dir, "lcf_card.monitor"), 0.15)
      << "the tone did not come back after the server";

  player.reset();
  EXPECT_EQ(corrector.Stop(SIGTERM), 0);
  Shell("pactl unload-module " + card);
  EXPECT_FALSE(HasSink("lcf_v")) << "the virtual device outlived its corrector";
  EXPECT_EQ(Shell("pactl list short modules").find("iqtone.virtual"), std::string::npos);
  // One line per fault, one when it is back: two of each.
  const std::string err = corrector.Errors();
  EXPECT_EQ(corrector.Count("stopped correcting"), 2u) << err;
  EXPECT_EQ(corrector.Count("correcting again"), 2u) << err;
  EXPECT_NE(err.find("'lcf_card' went away"), std::string::npos) << err;
  EXPECT_NE(err.find("the sound server went away"), std::string::npos) << err;
}

}  // namespace
