// The live loop of the calibration tests: two null sinks at one rate (f32) and loop_relay
// between them, which records the first sink's monitor, changes the signal as a real card does
// and plays it into the second, whose monitor is the loop's input. The test that includes this
// defines IQTONE_LOOP_RELAY, the relay program.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../audio/sound_test_support.h"
#include "../render/support.h"

namespace looptest {

using rendertest::ReadFile;
using rendertest::ScratchDir;

inline std::string Shell(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

// PULSE_SERVER=unix:<runtime dir>/pulse/native on the PipeWire fixture: its runtime folder,
// where pipewire-0 is.
inline std::string PipeWireRuntimeDir() {
  if (Shell("pactl info").find("PipeWire") == std::string::npos) return {};
  std::string server = std::getenv("PULSE_SERVER");
  const std::string tail = "/pulse/native";
  if (server.rfind("unix:", 0) != 0 || server.size() < tail.size() + 5) return {};
  return server.substr(5, server.size() - 5 - tail.size());
}

// Two null sinks at a rate, f32, made for one test and gone after it; on PipeWire the graph is
// held at that rate meanwhile, as PipeWire otherwise runs every sink at its own clock rate and
// resamples.
class LoopSinks {
 public:
  explicit LoopSinks(int rate)
      : out("lc_out_" + std::to_string(rate)), in("lc_in_" + std::to_string(rate)) {
    pipewire_ = PipeWireRuntimeDir();
    if (!pipewire_.empty())
      Shell("PIPEWIRE_RUNTIME_DIR=" + pipewire_ + " pw-metadata -n settings 0 clock.force-rate " +
            std::to_string(rate) + " >/dev/null");
    for (const std::string& name : {out, in}) {
      modules_.push_back(Shell("pactl load-module module-null-sink sink_name=" + name +
                               " rate=" + std::to_string(rate) + " format=float32le channels=2"));
    }
  }
  ~LoopSinks() {
    for (const std::string& m : modules_) Shell("pactl unload-module " + m + " 2>/dev/null");
    if (!pipewire_.empty())
      Shell("PIPEWIRE_RUNTIME_DIR=" + pipewire_ +
            " pw-metadata -n settings 0 clock.force-rate 0 >/dev/null");
  }
  bool Made() const {
    for (const std::string& m : modules_)
      if (m.empty() || m[0] < '0' || m[0] > '9') return false;
    return true;
  }
  const std::string out;
  const std::string in;

 private:
  std::string pipewire_;
  std::vector<std::string> modules_;
};

// loop_relay from one sink's monitor to the other sink, until the end of the test; clockPpm: the
// recording's clock that far off the playback's; wiring "mono": both inputs on the left output's
// cable.
class Relay {
 public:
  Relay(const ScratchDir& dir, const LoopSinks& sinks, int rate, double clockPpm = 0,
        const std::string& wiring = "stereo")
      : log_(dir / "relay.out"),
        child_({IQTONE_LOOP_RELAY, sinks.out + ".monitor", sinks.in, std::to_string(rate),
                std::to_string(clockPpm), wiring},
               log_) {}
  ~Relay() { child_.Stop(SIGTERM); }
  bool Ready() {
    for (int i = 0; i < 500; ++i) {
      if (ReadFile(log_).find("ready") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string log_;
  ChildProcess child_;
};

}  // namespace looptest
