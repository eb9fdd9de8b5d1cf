// libFuzzer target for the real instrument: the command tree the window and the headless program
// serve, bound to the real generator and playback over the scripted sound system, fed any bytes
// cut into lines as the socket server cuts them. The output is played as a card takes it while
// a client waits, so measurements finish; a client whose line is still not answered after a while
// hangs up, as an impatient one does.
//
// Besides the sanitizers' findings (crashes, undefined behaviour, leaks, runaway memory) it stops
// on what would freeze the window or silence its sound: one pass of the window's thread that runs
// longer than kPassLimitMs of its CPU time on a client's behalf (the instrument cuts a line into
// slices of a few milliseconds; a single command beyond this escapes them), and a line whose work
// on that thread exceeds what the instrument charged the client by more than kUnchargedLimitMs
// (work the socket server's budget never sees). CPU time of the thread, not the wall clock, so a
// loaded machine does not make a finding.
//
// It runs in a temporary folder of its own, which holds the files a client may name: give it
// absolute paths (scripts/fuzz.sh does), or a crash input lands in that folder.
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/AudioIO.h"
#include "audio/scripted/scriptedsoundsystem.h"
#include "engine/generatorcontrol.h"
#include "engine/generatorrig.h"
#include "measure/loopprofile.h"
#include "remote/instrument.h"
#include "remote/scpi/errors.h"

namespace {

// Generous beside the 4 ms slice: the fuzz build runs several times slower than the program.
constexpr double kPassLimitMs = 60;
constexpr double kUnchargedLimitMs = 60;
// How long a client waits for an answer before it hangs up (a measurement with the output off
// would wait its full timeout): longer while the output plays, as a measurement then finishes.
constexpr qint64 kGiveUpMs = 1000;
constexpr qint64 kGiveUpSilentMs = 150;
// And once an input has run this long, its client waits no more at all: an input of many lines
// that each wait stays within libFuzzer's timeout.
constexpr qint64 kInputWaitsMs = 4000;
constexpr std::size_t kFramesPerPlay = 5500;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

[[noreturn]] void Finding(const char* what, double ms, std::string_view line) {
  std::fprintf(stderr, "instrument_fuzzer: %s: %.1f ms on the line \"%.*s\"\n", what, ms,
               static_cast<int>(std::min<std::size_t>(line.size(), 200)), line.data());
  std::abort();
}

void WriteProfile(const std::string& path, std::int32_t rate) {
  iqtone::measure::CalibrationProfile p;
  p.rate = rate;
  p.created = "2026-12-15T20:00:00Z";
  for (const double f : {-20000.0, -5000.0, -300.0, 300.0, 5000.0, 20000.0}) {
    iqtone::measure::LoopPoint q;
    q.freqHz = f;
    q.correction = 1.05;
    p.points.push_back(q);
  }
  std::ofstream(path) << iqtone::measure::ProfileToJson(p);
}

// The files a client may name, in the folder the fuzzer runs in: profiles at two rates, one
// nested without end, a huge one, a FIFO and a device.
void MakeFiles() {
  WriteProfile("p48.json", 48000);
  WriteProfile("p96.json", 96000);
  std::ofstream("deep.json") << std::string(1 << 20, '[');
  std::ofstream("big.json") << std::string(2 << 20, ' ');
  ::mkfifo("fifo.json", 0600);
  ::symlink("/dev/zero", "zero.json");
}

struct World {
  QCoreApplication* app = nullptr;
  iqtone::audio::ScriptedSoundSystem* sound = nullptr;
  TAudioOut* audio = nullptr;
  GeneratorRig rig;
  RemoteInstrument* instrument = nullptr;
  QTemporaryDir* dir = nullptr;
  int client = 0;
  bool answered = false;
  qint64 chargedNs = 0;
  QByteArray text;
  QElapsedTimer input;  // since the input began
};

World& TheWorld() {
  static World* w = [] {
    static int argc = 1;
    static char name[] = "instrument_fuzzer";
    static char* argv[] = {name, nullptr};
    auto* world = new World;
    world->app = new QCoreApplication(argc, argv);
    world->dir = new QTemporaryDir;
    if (!world->dir->isValid() || !QDir::setCurrent(world->dir->path())) std::abort();
    // The rest of the world is left to the end of the process; the files are not.
    static QTemporaryDir* files = world->dir;
    std::atexit([] { delete files; });
    MakeFiles();
    world->sound = new iqtone::audio::ScriptedSoundSystem;
    world->rig = GeneratorRig::Wire(&world->audio, QString(), nullptr);
    world->rig.generator->BenchTakes(BenchStartSettings());
    world->instrument = new RemoteInstrument(world->rig);
    QObject::connect(world->instrument, &RemoteInstrument::answer, world->instrument,
                     [world](int client, const QByteArray& text, qint64 costNs) {
                       if (client != world->client) return;
                       world->answered = true;
                       world->chargedNs = costNs;
                       world->text = text;
                     });
    return world;
  }();
  return *w;
}

// The output played as a card takes it, and its monitor recorded: what was played when the
// layouts agree, else as many frames of silence; whether anything played. What the scripted
// stream keeps of it is emptied, or a long run would hold every frame it ever played.
bool PlayAndRecord(World& w) {
  const std::size_t played = w.sound->play(kFramesPerPlay);
  const std::shared_ptr<ScriptedStream::State> out = w.sound->outputState();
  if (out == nullptr) return false;
  ScriptedStream* in = w.sound->backend().newestStream(iqtone::audio::Direction::kInput);
  if (in != nullptr && in->state()->running && played > 0) {
    const auto bytes = static_cast<std::size_t>(in->state()->config.format.bytesPerFrame());
    std::vector<std::uint8_t> frames(played * bytes, 0);
    if (in->state()->config.format == out->config.format && out->played.size() >= frames.size()) {
      std::copy(out->played.end() - static_cast<std::ptrdiff_t>(frames.size()), out->played.end(),
                frames.begin());
    }
    in->record(frames.data(), played);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  out->played.clear();
  out->log.clear();
  return played > 0;
}

// One line of a client, carried out to its answer (or until the client hangs up).
void RunLine(World& w, std::string_view line) {
  w.answered = false;
  w.text.clear();
  const double start = ThreadCpuMs();
  w.instrument->Message(w.client, QByteArray(line.data(), static_cast<qsizetype>(line.size())));
  double spent = ThreadCpuMs() - start;
  if (spent > kPassLimitMs) Finding("one call held the window's thread", spent, line);
  QElapsedTimer waited;
  waited.start();
  bool playing = false;
  while (!w.answered) {
    if (waited.elapsed() > (playing ? kGiveUpMs : kGiveUpSilentMs) ||
        w.input.elapsed() > kInputWaitsMs) {
      w.instrument->Closed(w.client);
      ++w.client;
      return;
    }
    // The card takes the output: that work is the sound's, not the client's, so it is not
    // counted against the client; but the passes of the event loop inside it may run the
    // client's waiting command, so they must not hold the thread either ...
    const double playStart = ThreadCpuMs();
    playing = PlayAndRecord(w) || playing;
    const double play = ThreadCpuMs() - playStart;
    if (play > kPassLimitMs) Finding("playing a buffer held the window's thread", play, line);
    // ... and the window's thread goes on with what is due, the client's waiting command among it.
    // Waiting for the next event (the instrument looks at waiting commands every few tens of
    // milliseconds) rather than spinning, whose own cost would add up to a finding.
    const double before = ThreadCpuMs();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double pass = ThreadCpuMs() - before;
    if (pass > kPassLimitMs)
      Finding("one pass of the event loop held the window's thread", pass, line);
    spent += pass;
  }
  const double uncharged = spent - static_cast<double>(w.chargedNs) * 1e-6;
  if (std::getenv("IQTONE_FUZZ_COSTS") != nullptr) {
    std::fprintf(stderr, "%8.2f ms spent, %8.2f ms charged: %.*s\n", spent,
                 static_cast<double>(w.chargedNs) * 1e-6,
                 static_cast<int>(std::min<std::size_t>(line.size(), 60)), line.data());
  }
  if (uncharged > kUnchargedLimitMs) Finding("work not charged to the client", uncharged, line);
  // Answers come as whole lines.
  if (!w.text.isEmpty() && !w.text.endsWith('\n')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = TheWorld();
  w.input.start();
  ++w.client;
  // Every input starts from the instrument's reset state, so that a finding replays alone.
  RunLine(w, "*RST;*CLS");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    RunLine(w, input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  // The client's error queue stays bounded, however many errors it made.
  RunLine(w, "SYST:ERR:COUN?");
  if (w.answered && w.text.trimmed().toULongLong() > iqtone::scpi::ErrorQueue::kCapacity) {
    std::abort();
  }
  w.instrument->Closed(w.client);
  return 0;
}
