// Correct another program… in the test bench on the private sound servers: pacat plays a clean
// one-sided tone into the virtual device and the card's monitor gets it back corrected, or into
// the card and the virtual device's monitor gets it corrected (the profile says the loop brings the
// right channel back 1 dB too loud, so the corrector must send it 1 dB quieter, still in
// quadrature); the state says running and the latency, Stop or closing the bench removes the
// virtual device; without a usable profile (or the program) nothing starts and the line is said; a
// bench that dies takes the corrector with it.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../audio/sound_test_support.h"
#include "panel/Form1.h"
#include "panel/benchwindow.h"
#include "panel/correctdialog.h"
#include "panel/profilecontrol.h"

namespace {

constexpr int kRate = 48000;
constexpr double kLoopGainDb = 1.0;  // the right channel comes back this much too loud

// A loop whose right channel arrives kLoopGainDb too loud at every frequency, in quadrature,
// without skew: the profile a calibration of it writes.
iqtone::measure::CalibrationProfile LoudRightProfile(const std::string& card) {
  iqtone::measure::CalibrationProfile p;
  p.rate = kRate;
  p.output = card;
  p.input = card + ".monitor";
  p.created = "2027-01-03T12:00:00Z";
  p.gainDb = kLoopGainDb;
  p.noiseDbfsHz = -140;
  p.minSnrDb = 80;
  const double g = std::pow(10.0, kLoopGainDb / 20);
  std::vector<double> freqs;
  for (double f : {200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 15000.0, 20000.0}) {
    freqs.push_back(f);
    freqs.push_back(-f);
  }
  std::sort(freqs.begin(), freqs.end());
  for (double f : freqs) {
    iqtone::measure::LoopPoint point;
    point.freqHz = f;
    point.gainDb = kLoopGainDb;
    point.correction = point.measuredCorrection = {1 / g, 0};
    point.imageDbc = 20 * std::log10((g - 1) / (g + 1));
    point.snrDb = 80;
    point.uncertainty = point.appliedUncertainty = 1e-4;
    p.points.push_back(point);
  }
  return p;
}

bool HasSink(const std::string& name) {
  QProcess pactl;
  pactl.start("pactl", {"list", "short", "sinks"});
  pactl.waitForFinished(5000);
  return pactl.readAllStandardOutput().contains(("\t" + name + "\t").c_str());
}

// The generator window on the card sink with the bench open, the profile in use, and the
// corrector's dialog opened from the bench.
struct Bench {
  explicit Bench(const std::string& card) : form(nullptr, 1.0, QString::fromStdString(card)) {
    qputenv("IQTONE_CORRECT_PROGRAM", IQTONE_CORRECT_EXE);
    form.OpenBench();
  }
  TProfileControl& profile() { return *form.Bench->profile; }
  TCorrectDialog* open() {
    profile().correct->click();
    return form.Bench->findChild<TCorrectDialog*>("CorrectDialog");
  }
  TForm1 form;
};

// The amplitude and phase of one channel at hz over frames [from, from + n), through a Hann
// window: the corrector follows the clocks by resampling, so on two clocks the tone arrives a
// little off, which the window's main lobe takes without loss.
std::complex<double> At(const std::vector<Frame>& f, std::size_t from, std::size_t n, double hz,
                        bool right) {
  std::complex<double> sum;
  double weights = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i - from) / n);
    const double v = (right ? f[i].right : f[i].left) / 32768.0;
    sum += w * v * std::polar(1.0, -2 * M_PI * hz * static_cast<double>(i) / kRate);
    weights += w;
  }
  return 2.0 * sum / weights;
}

// Where near hz the left channel's tone lies over frames [from, from + n), within the 2000 ppm the
// corrector's clock follower may move it by at most (a tenth of a bin of the window per 250 ppm).
double Peak(const std::vector<Frame>& f, std::size_t from, std::size_t n, double hz) {
  double best = 0, at = hz;
  for (int ppm = -3000; ppm <= 3000; ppm += 250) {
    const double tried = hz * (1 + ppm * 1e-6);
    if (const double a = std::abs(At(f, from, n, tried, false)); a > best) {
      best = a;
      at = tried;
    }
  }
  return at;
}

// A tone file another program plays: +hz, left sin and right cos, each channel at amplitude.
QString WriteTone(const QTemporaryDir& dir, double hz, double amplitude, int seconds) {
  std::vector<std::int16_t> tone(2 * static_cast<std::size_t>(seconds) * kRate);
  for (std::size_t i = 0; i < tone.size() / 2; ++i) {
    const double phase = 2 * M_PI * hz * static_cast<double>(i) / kRate;
    tone[2 * i] = static_cast<std::int16_t>(std::lround(32767 * amplitude * std::sin(phase)));
    tone[2 * i + 1] = static_cast<std::int16_t>(std::lround(32767 * amplitude * std::cos(phase)));
  }
  const QString path = dir.filePath("tone.raw");
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {};
  f.write(reinterpret_cast<const char*>(tone.data()),
          static_cast<qsizetype>(tone.size() * sizeof(std::int16_t)));
  return path;
}

// The tone as one 50 ms window of a recording reads it.
struct Reading {
  std::size_t from;
  double hz, levelDb, ratioDb, phaseDeg;
};

// Every window of 50 ms well inside the tone: it and the windows either side of it hold the tone
// (the corrector's start and the servers' buffers lie before it; a window where it begins or
// breaks off reads it weaker).
std::vector<Reading> ReadTone(const std::vector<Frame>& got, double hz, double amplitude) {
  constexpr std::size_t kWindow = kRate / 20;
  std::vector<Reading> all;
  std::vector<bool> there;
  for (std::size_t from = 0; from + kWindow <= got.size(); from += kWindow) {
    const double f = Peak(got, from, kWindow, hz);
    const std::complex<double> left = At(got, from, kWindow, f, false);
    const std::complex<double> right = At(got, from, kWindow, f, true);
    there.push_back(std::abs(left) >= 0.5 * amplitude);
    all.push_back({from, f, 20 * std::log10(std::abs(left) / amplitude),
                   20 * std::log10(std::abs(right) / std::abs(left)),
                   std::arg(right / left) * 180 / M_PI});
  }
  std::vector<Reading> inside;
  for (std::size_t i = 1; i + 1 < all.size(); ++i) {
    if (there[i - 1] && there[i] && there[i + 1]) inside.push_back(all[i]);
  }
  return inside;
}

// How far the tone's frequency lies off hz, in ppm, at worst over each pair of neighbouring
// windows: from the advance of its phase at hz from one to the next (a ppm at 1.5 kHz turns it by
// a hundredth of a degree over 50 ms, far above the phase's noise at this level).
double WorstPpmOff(const std::vector<Frame>& got, const std::vector<Reading>& readings, double hz) {
  constexpr std::size_t kWindow = kRate / 20;
  double worst = 0;
  for (std::size_t i = 1; i < readings.size(); ++i) {
    if (readings[i].from != readings[i - 1].from + kWindow) continue;
    const double turned = std::arg(At(got, readings[i].from, kWindow, hz, false) /
                                   At(got, readings[i - 1].from, kWindow, hz, false));
    const double offHz = turned / (2 * M_PI) * kRate / static_cast<double>(kWindow);
    worst = std::max(worst, std::abs(offHz / hz) * 1e6);
  }
  return worst;
}

// Both directions: another program plays into the virtual device and the card's sink monitor
// gets the stream (transmit), or the card's input (the sink's monitor) records what pacat plays
// into the sink and the virtual device's monitor gets it (receive). Either way the right channel
// arrives the loop's gain error quieter, a quarter period ahead, the left at its level.
TEST(BenchCorrect, CorrectsAnotherProgramsToneOnItsWayAndStopRemovesItsDevice) {
  const std::string card = std::getenv("IQTONE_TEST_SINK");
  Bench b(card);
  ASSERT_TRUE(b.form.Bench);
  ASSERT_EQ(b.profile().Use(LoudRightProfile(card), "Loud right", {}), QString());
  TCorrectDialog* d = b.open();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->isVisible());
  EXPECT_TRUE(d->profileName->text().startsWith("Loud right"))
      << d->profileName->text().toStdString();
  QTemporaryDir dir;
  const double hz = 5000, amplitude = 0.316;  // -10 dBFS
  const QString tone = WriteTone(dir, hz, amplitude, 6);
  ASSERT_FALSE(tone.isEmpty());
  struct Case {
    const char* what;
    bool tx;
    std::string name, cardDevice, playInto, record, said;
  };
  const std::string tx = "bench_corrected_tx", rx = "bench_corrected_rx";
  for (const Case& c : {Case{"transmit", true, tx, card, tx, card + ".monitor", "play into " + tx},
                        Case{"receive", false, rx, card + ".monitor", card, rx + ".monitor",
                             "record from " + rx + ".monitor"}}) {
    SCOPED_TRACE(c.what);
    d->direction->setCurrentIndex(c.tx ? 0 : 1);
    d->virtualName->setText(QString::fromStdString(c.name));
    const int at = d->card->findData(QString::fromStdString(c.cardDevice));
    ASSERT_GE(at, 0) << "the bench's " << c.cardDevice << " is not offered";
    d->card->setCurrentIndex(at);
    ASSERT_TRUE(d->start->isEnabled()) << d->start->toolTip().toStdString();
    d->start->click();
    ASSERT_TRUE(RunUntil([&] { return d->state->text().startsWith("Running"); }, 15000))
        << d->state->text().toStdString() << "\n"
        << d->log->toPlainText().toStdString();
    EXPECT_TRUE(d->state->text().contains(QString::fromStdString(c.said)))
        << d->state->text().toStdString();
    EXPECT_TRUE(d->state->text().contains("Latency added: ")) << d->state->text().toStdString();
    EXPECT_FALSE(d->start->isEnabled());
    EXPECT_FALSE(d->virtualName->isEnabled());
    EXPECT_TRUE(HasSink(c.name));

    MonitorRecorder monitor;
    ASSERT_NO_FATAL_FAILURE(monitor.start(c.record.c_str()));
    ChildProcess pacat({"pacat", "-d", c.playInto, "--raw", "--format=s16le", "--rate=48000",
                        "--channels=2", tone.toStdString()});
    ASSERT_TRUE(pacat.Started());
    std::vector<Reading> readings;
    std::vector<Frame> got;
    EXPECT_TRUE(RunUntil(
        [&] {
          RunFor(200);
          got = monitor.sofar();
          readings = ReadTone(got, hz, amplitude);
          return readings.size() >= 20;
        },
        10000))
        << "the corrected tone did not reach " << c.record << ": " << readings.size()
        << " windows\n"
        << d->log->toPlainText().toStdString();
    monitor.stop();
    pacat.Stop(SIGTERM);
    // The virtual device and the card run on one clock here: nothing to follow, so the tone
    // leaves at the frequency it came at from its first windows on (not the hundreds of ppm a
    // follower that takes the start's fill for drift plays it off).
    const double offset = WorstPpmOff(got, readings, hz);
    std::printf("%s: the corrected tone arrived up to %.1f ppm off its frequency\n", c.what,
                offset);
    EXPECT_LT(offset, 20.0) << "ppm off the tone's frequency";
    for (const Reading& r : readings) {
      EXPECT_NEAR(r.levelDb, 0.0, 0.5) << "at frame " << r.from;
      EXPECT_NEAR(r.ratioDb, -kLoopGainDb, 0.1) << "at frame " << r.from;
      EXPECT_NEAR(r.phaseDeg, 90.0, 0.5) << "at frame " << r.from;
    }

    d->stop->click();
    ASSERT_TRUE(RunUntil([&] { return !d->Corrector().Busy(); }, 8000));
    EXPECT_TRUE(d->state->text().startsWith("Stopped")) << d->state->text().toStdString();
    EXPECT_FALSE(HasSink(c.name)) << "Stop left the virtual device";
    EXPECT_TRUE(d->log->toPlainText().contains("correcting"))
        << d->log->toPlainText().toStdString();
  }

  // Closing the bench ends a run still going, its device with it.
  d->start->click();
  ASSERT_TRUE(RunUntil([&] { return d->state->text().startsWith("Running"); }, 15000))
      << d->log->toPlainText().toStdString();
  ASSERT_TRUE(HasSink(rx));
  b.form.Bench->close();
  QCoreApplication::sendPostedEvents();
  ASSERT_FALSE(b.form.Bench);
  EXPECT_FALSE(HasSink(rx)) << "closing the bench left the virtual device";
}

std::string Pactl(const QStringList& args) {
  QProcess pactl;
  pactl.start("pactl", args);
  pactl.waitForFinished(5000);
  return pactl.readAllStandardOutput().trimmed().toStdString();
}

// The card goes away while the corrector runs: the state says it waits and the log says why, the
// virtual device stays for the other program, and once the card is back it corrects again.
TEST(BenchCorrect, SaysTheCardGoneAndCorrectsAgainWhenItIsBack) {
  const std::string card = "bench_card", name = "bench_corrected_waits";
  const QStringList make = {"load-module", "module-null-sink", "sink_name=bench_card", "rate=48000",
                            "channels=2"};
  std::string module = Pactl(make);
  ASSERT_FALSE(module.empty());
  // Not left for the tests after this one, whatever becomes of this one.
  const std::unique_ptr<void, std::function<void(void*)>> unload(&module, [](void* m) {
    Pactl({"unload-module", QString::fromStdString(*static_cast<std::string*>(m))});
  });
  Bench b(std::getenv("IQTONE_TEST_SINK"));
  ASSERT_TRUE(b.form.Bench);
  ASSERT_EQ(b.profile().Use(LoudRightProfile(card), "Loud right", {}), QString());
  TCorrectDialog* d = b.open();
  ASSERT_NE(d, nullptr);
  d->virtualName->setText(QString::fromStdString(name));
  ASSERT_TRUE(RunUntil([&] { return d->card->findData(QString::fromStdString(card)) >= 0; }))
      << "the bench does not offer " << card;
  d->card->setCurrentIndex(d->card->findData(QString::fromStdString(card)));
  d->start->click();
  ASSERT_TRUE(RunUntil([&] { return d->state->text().startsWith("Running"); }, 15000))
      << d->log->toPlainText().toStdString();

  Pactl({"unload-module", QString::fromStdString(module)});
  EXPECT_TRUE(RunUntil([&] { return d->state->text().startsWith("Waiting"); }, 8000))
      << d->state->text().toStdString();
  EXPECT_TRUE(d->log->toPlainText().contains("went away")) << d->log->toPlainText().toStdString();
  EXPECT_TRUE(HasSink(name)) << "the virtual device went with the card";
  EXPECT_TRUE(d->Corrector().Busy());

  module = Pactl(make);
  ASSERT_FALSE(module.empty());
  EXPECT_TRUE(RunUntil([&] { return d->state->text().startsWith("Running"); }, 10000))
      << d->state->text().toStdString() << "\n"
      << d->log->toPlainText().toStdString();
  EXPECT_TRUE(d->log->toPlainText().contains("correcting again"))
      << d->log->toPlainText().toStdString();
  d->Stop();
  EXPECT_TRUE(RunUntil([&] { return !d->Corrector().Busy(); }, 8000));
  EXPECT_FALSE(HasSink(name));
}

// Nothing starts without a profile the bench's rate can use: the line says why, and no device
// is made.
TEST(BenchCorrect, RefusesWithoutAProfileOfTheBenchsRateOrAProgram) {
  const std::string card = std::getenv("IQTONE_TEST_SINK");
  const std::string name = "bench_corrected_refused";
  struct Case {
    const char* what;
    bool withProfile;
    std::int32_t rate;
    const char* program;  // what the bench runs
    bool profileRefused;  // Start is not even offered, the profile's line in its place
    const char* said;
  };
  for (const Case& c :
       {Case{"no profile", false, kRate, IQTONE_CORRECT_EXE, true,
             "No calibration profile is in use"},
        Case{"another rate", true, 96000, IQTONE_CORRECT_EXE, true,
             "The profile is for 48000 Hz, the stream runs at 96000 Hz"},
        Case{"no program", true, kRate, "/nonexistent/iqtone-correct", false,
             "IQTONE_CORRECT_PROGRAM names /nonexistent/iqtone-correct, which is no program"}}) {
    SCOPED_TRACE(c.what);
    Bench b(card);
    ASSERT_TRUE(b.form.Bench);
    qputenv("IQTONE_CORRECT_PROGRAM", c.program);
    TCorrectDialog* d = b.open();
    ASSERT_NE(d, nullptr);
    if (c.withProfile) d->SetProfile(LoudRightProfile(card), "Loud right", c.rate);
    d->virtualName->setText(QString::fromStdString(name));
    EXPECT_EQ(d->start->isEnabled(), !c.profileRefused);
    EXPECT_EQ(d->profileName->text().startsWith(c.said), c.profileRefused)
        << d->profileName->text().toStdString();
    EXPECT_FALSE(d->Start());
    EXPECT_FALSE(d->Corrector().Busy());
    EXPECT_TRUE(d->state->text().contains(c.said)) << d->state->text().toStdString();
    EXPECT_TRUE(d->log->toPlainText().contains(c.said));
    RunFor(300);
    EXPECT_FALSE(HasSink(name));
  }
  qputenv("IQTONE_CORRECT_PROGRAM", IQTONE_CORRECT_EXE);
}

// A bench that dies (SIGKILL, nothing of its own runs) takes its corrector with it, and the
// corrector its virtual device.
TEST(BenchCorrect, ABenchThatDiesTakesItsCorrectorAndItsDeviceWithIt) {
  const std::string card = std::getenv("IQTONE_TEST_SINK");
  const std::string name = "bench_corrected_orphan";
  ChildProcess bench({IQTONE_CORRECTOR_ORPHAN, IQTONE_CORRECT_EXE, name, card});
  ASSERT_TRUE(bench.Started());
  const std::string said = bench.Output();  // until it has killed itself
  long long pid = 0;
  ASSERT_EQ(std::sscanf(said.c_str(), "running %lld", &pid), 1) << said;
  const auto gone = [pid] {
    // Gone, or a zombie that its new parent has not reaped yet.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
  };
  if (!RunUntil(gone, 8000)) {
    ::kill(static_cast<pid_t>(pid), SIGTERM);  // not left for the tests after this one
    ADD_FAILURE() << "the corrector outlived its bench";
  }
  EXPECT_TRUE(RunUntil([&] { return !HasSink(name); }, 3000)) << "its virtual device stayed";
}

}  // namespace
