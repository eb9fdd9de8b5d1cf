// Remote control of the window's generator, on the production adapter over the scripted backend
// (offscreen): the
// status line, a client taking the generator, a measurement that waits for frames played after
// the last setting, and clients that flood, stall or send endless lines beside one that works.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/AudioIO.h"
#include "audio/scripted/scriptedsoundsystem.h"
#include "dsp/dspfil.h"
#include "dsp/synth.h"
#include "engine/generatorcontrol.h"
#include "measure/loopprofile.h"
#include "panel/Form1.h"
#include "remote/instrument.h"
#include "remote/remotecontrol.h"

namespace {

class WindowRemoteTest : public testing::Test {
 protected:
  void SetUp() override {
    toneState = ToneState{};
    for (double* a : {coef1, coef2, dline1, dline2}) std::fill(a, a + kFilterCapacity, 0.0);
    form_ = std::make_unique<TForm1>(nullptr, 1.0);
    control_ = std::make_unique<RemoteControl>(
        GeneratorRig{&form_->AudioOut1, form_->Supervisor, form_->Generator});
    QObject::connect(control_.get(), &RemoteControl::statusChanged, form_.get(),
                     &TForm1::SetRemoteStatus);
    RemoteOptions options;
    options.port = 0;
    ASSERT_TRUE(control_->Open(options));
    port_ =
        static_cast<quint16>(control_->StatusText().section(':', 2).section(' ', 0, 0).toUInt());
  }
  void TearDown() override {
    control_.reset();
    form_.reset();
  }
  // Plays n buffers (5500 frames each at 48000 frames/s) as a card takes them.
  void Play(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(sound_.play(kBufferFrames), kBufferFrames) << i;
  }
  std::unique_ptr<QTcpSocket> Connect() {
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QStringLiteral("127.0.0.1"), port_);
    EXPECT_TRUE(QTest::qWaitFor([&] { return s->state() == QAbstractSocket::ConnectedState; }));
    return s;
  }
  // Sends line and returns the answer, the event loop running meanwhile ("" if none came).
  static QByteArray Ask(QTcpSocket& s, const QByteArray& line, int ms = 5000) {
    s.write(line + '\n');
    if (!QTest::qWaitFor([&] { return s.canReadLine(); }, ms)) return {};
    return s.readLine().trimmed();
  }
  QString Status() const { return form_->StatusLine->text(); }
  // A query's answer once enough frames played after the last setting, playing them meanwhile.
  QByteArray Measure(QTcpSocket& s, const QByteArray& query) {
    s.write(query + '\n');
    for (int i = 0; i < 12 && !s.canReadLine(); ++i) {
      Play(1);
      QTest::qWait(50);
    }
    if (!QTest::qWaitFor([&] { return s.canReadLine(); })) return {};
    return s.readLine().trimmed();
  }
  const iqtone::dsp::RightChannelCorrection* Correction() const {
    return form_->Generator->Source().PreciseSettingsInUse().correction.get();
  }

  static constexpr std::size_t kBufferFrames = 5500;
  iqtone::audio::ScriptedSoundSystem sound_;  // before the window, which plays into it
  std::unique_ptr<TForm1> form_;
  std::unique_ptr<RemoteControl> control_;
  quint16 port_ = 0;
};

TEST_F(WindowRemoteTest, StatusLineShowsThePortAndTheClients) {
  const QString where = QStringLiteral("Remote: 127.0.0.1:%1").arg(port_);
  EXPECT_EQ(Status(), where + QStringLiteral(" (0 clients)"));
  {
    auto a = Connect();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Status().endsWith(QStringLiteral("(1 client)")); }));
    auto b = Connect();
    EXPECT_TRUE(QTest::qWaitFor([&] { return Status().endsWith(QStringLiteral("(2 clients)")); }));
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return Status() == where + QStringLiteral(" (0 clients)"); }));
}

TEST_F(WindowRemoteTest, AClientTakesTheGeneratorAndReadsOnlyFramesPlayedAfterItsSetting) {
  Play(4);
  auto s = Connect();
  EXPECT_FALSE(form_->Generator->BenchInCharge());
  s->write("TONE1:FREQ 700;LEV -7;:TONE2:FREQ -2500;LEV -20;STAT ON\n");
  EXPECT_EQ(Ask(*s, "*OPC?"), "1");
  EXPECT_TRUE(form_->Generator->BenchInCharge());
  const auto& set = form_->Generator->Source().PreciseSettingsInUse();
  EXPECT_EQ(set.tone1.freqHz, 700);
  EXPECT_EQ(set.tone2.freqHz, -2500);
  EXPECT_TRUE(set.tone2.on);

  // Nothing played since: the query waits, and answers once enough new frames are through.
  s->write("MEAS:TONE2:FREQ?\n");
  QTest::qWait(300);
  EXPECT_FALSE(s->canReadLine()) << "answered from frames made before the setting";
  for (int i = 0; i < 8 && !s->canReadLine(); ++i) {
    Play(1);
    QTest::qWait(50);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return s->canReadLine(); }));
  EXPECT_NEAR(s->readLine().trimmed().toDouble(), -2500, 0.01);
  EXPECT_NEAR(Ask(*s, "MEAS:TONE1:LEV?").toDouble(), -7, 0.05);
  EXPECT_EQ(Ask(*s, "SYST:ERR?"), "0,\"No error\"");

  // A change made in the window counts as well: the bench takes the generator with its 1 kHz.
  form_->OpenBench();
  s->write("MEAS:TONE1:FREQ?\n");
  QTest::qWait(300);
  EXPECT_FALSE(s->canReadLine()) << "answered from frames made before the bench's setting";
  for (int i = 0; i < 8 && !s->canReadLine(); ++i) {
    Play(1);
    QTest::qWait(50);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return s->canReadLine(); }));
  EXPECT_NEAR(s->readLine().trimmed().toDouble(), 1000, 0.01);
}

TEST_F(WindowRemoteTest, FloodingStalledAndEndlessClientsDoNotHoldUpAnother) {
  auto flood = Connect();  // floods queries and never reads an answer
  const QByteArray many = QByteArray("*IDN?;*IDN?;*IDN?\n").repeated(200000);
  flood->write(many);
  auto endless = Connect();  // one line that never ends
  endless->write(QByteArray(200 * 1024, 'A'));
  auto half = Connect();  // half a command, then gone
  half->write("TONE1:FREQ 12");
  half->close();

  auto good = Connect();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Ask(*good, "*IDN?"), RemoteInstrument::Identity());
    Play(1);  // and the sound goes on
  }
  EXPECT_EQ(Ask(*good, "TONE1:FREQ?"), "1000") << "the half command did nothing";
  // A burst beyond what is carried out at once waits its turn; nothing is lost.
  constexpr int kBurst = 3000;
  good->write(QByteArray("*OPC?\n").repeated(kBurst));
  int answered = 0;
  QElapsedTimer waited;
  waited.start();
  // The event loop waits for the next event rather than polling: the answers come fast.
  while (answered < kBurst && waited.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    while (good->canReadLine()) answered += good->readLine() == "1\n";
  }
  EXPECT_EQ(answered, kBurst);

  endless->write("\nSYST:ERR?\n");
  ASSERT_TRUE(QTest::qWaitFor([&] { return endless->canReadLine(); }));
  EXPECT_EQ(endless->readLine().trimmed(), "-363,\"Input buffer overrun\"");
}

// A profile at rate whose correction is the same factor on the right channel at every frequency.
void WriteProfile(const QString& path, std::int32_t rate, double factor) {
  iqtone::measure::CalibrationProfile p;
  p.rate = rate;
  p.created = "2026-12-15T20:00:00Z";
  for (const double f : {-20000.0, -5000.0, -300.0, 300.0, 5000.0, 20000.0}) {
    iqtone::measure::LoopPoint q;
    q.freqHz = f;
    q.correction = factor;
    p.points.push_back(q);
  }
  std::ofstream(path.toStdString()) << iqtone::measure::ProfileToJson(p);
}

TEST_F(WindowRemoteTest, ProfileIsAppliedToTheStreamOrChangesNothing) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const double gain = std::pow(10.0, 1.0 / 20);  // the right channel 1 dB up
  WriteProfile(dir.filePath("card.json"), 48000, gain);
  WriteProfile(dir.filePath("card96.json"), 96000, gain);
  std::ofstream(dir.filePath("truncated.json").toStdString()) << "{\"format\": \"iqtone-cal";
  std::ofstream(dir.filePath("other.json").toStdString()) << "{\"format\": \"something\"}";
  std::ofstream(dir.filePath("deep.json").toStdString()) << std::string(512 * 1024, '[');
  std::ofstream(dir.filePath("huge.json").toStdString()) << std::string(4 << 20, '[');
  auto quoted = [&dir](const char* name) { return '"' + dir.filePath(name).toUtf8() + '"'; };

  Play(2);
  auto s = Connect();
  s->write("TONE1:FREQ 3000;LEV -10\n");
  EXPECT_EQ(Ask(*s, "CORR:PROF?"), "\"\"");
  EXPECT_EQ(Correction(), nullptr);
  // The tone's image is what a right channel 1 dB up makes of it, measured on the stream.
  s->write("SOUR:CORR:PROF " + quoted("card.json") + '\n');
  EXPECT_EQ(Ask(*s, "CORRection:PROFile?"), quoted("card.json"));
  ASSERT_NE(Correction(), nullptr);
  EXPECT_NEAR(std::abs(Correction()->At(3000) - gain), 0.0, 1e-9);
  EXPECT_NEAR(Measure(*s, "MEAS:TONE1:IMAG?").toDouble(), 20 * std::log10((gain - 1) / (gain + 1)),
              0.1);
  EXPECT_EQ(Ask(*s, "SYST:ERR?"), "0,\"No error\"");

  const auto* inUse = Correction();
  struct Bad {
    QByteArray value;
    const char* error;
  };
  const Bad cases[] = {
      {quoted("missing.json"), "-256,\"File name not found;"},
      {"\"\"", "-257,\"File name error;no file name\""},
      {'"' + dir.path().toUtf8() + '"', "-257,\"File name error;not a regular file\""},
      {"\"/dev/zero\"", "-257,\"File name error;not a regular file\""},
      {quoted("truncated.json"), "-224,\"Illegal parameter value;The profile is not"},
      {quoted("other.json"), "-224,\"Illegal parameter value;The file is not"},
      {quoted("card96.json"), "-221,\"Settings conflict;profile is for 96000 Hz\""},
      {"12", "-104,\"Data type error"},
      // A NUL would cut the name short on its way to the system: card.json would be loaded.
      {'"' + dir.filePath("card.json").toUtf8() + QByteArray("\0.txt", 5) + '"',
       "-150,\"String data error"},
      {'"' + QByteArray(5000, 'x') + '"', "-257,\"File name error;File name too long"},
      {quoted("deep.json"), "-224,\"Illegal parameter value;The profile nests deeper"},
      {quoted("huge.json"), "-224,\"Illegal parameter value;The profile"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.value.toStdString());
    s->write("CORR:PROF " + c.value + '\n');
    const QByteArray error = Ask(*s, "SYST:ERR?");
    EXPECT_TRUE(error.startsWith(c.error)) << error.toStdString();
    EXPECT_EQ(Ask(*s, "CORR:PROF?"), quoted("card.json"));
    EXPECT_EQ(Correction(), inUse);
  }
  // A profile holds at its own rate only.
  s->write("RATE 96000\n");
  EXPECT_EQ(Ask(*s, "SYST:ERR?"), "-221,\"Settings conflict;profile is for 48000 Hz\"");
  EXPECT_EQ(Ask(*s, "RATE?"), "48000");

  s->write("CORR:PROF:CLE\n");
  EXPECT_EQ(Ask(*s, "CORR:PROF?"), "\"\"");
  EXPECT_EQ(Correction(), nullptr);
  // Clean again: far down, or below what s16 in one block resolves (not-a-number).
  const double clean = Measure(*s, "MEAS:TONE1:IMAG?").toDouble();
  EXPECT_TRUE(clean < -80.0 || clean == 9.91e37) << clean;
  s->write("RATE 96000;:CORR:PROF " + quoted("card96.json") + '\n');
  EXPECT_EQ(Ask(*s, "CORR:PROF?"), quoted("card96.json"));
  EXPECT_EQ(Ask(*s, "SYST:ERR?"), "0,\"No error\"");
  s->write("*RST\n");
  EXPECT_EQ(Ask(*s, "CORR:PROF?"), "\"\"");
  EXPECT_EQ(Correction(), nullptr);
}

// The rate changed again and again in one line, faster than the measurement's tables for each
// are made: what is measured next is read at the rate that holds last, not at one before it (a
// tone read at the wrong rate comes out at the ratio of the two).
TEST_F(WindowRemoteTest, MeasurementsFollowTheLastOfManyRateChanges) {
  Play(2);
  auto s = Connect();
  s->write("RATE 384000;RATE 44100;RATE 192000;RATE 48000;RATE 96000;:TONE1:FREQ 3100\n");
  EXPECT_EQ(Ask(*s, "SYST:ERR?"), "0,\"No error\"");
  EXPECT_NEAR(Measure(*s, "MEAS:TONE1:FREQ?").toDouble(), 3100, 0.01);
  s->write("RATE 44100;RATE 384000;RATE 48000\n");
  EXPECT_NEAR(Measure(*s, "MEAS:STR1:FREQ?").toDouble(), 3100, 0.01);
  const QJsonObject all = QJsonDocument::fromJson(Ask(*s, "MEAS:ALL?")).object();
  EXPECT_EQ(all.value("rate").toInt(), 48000) << QJsonDocument(all).toJson().toStdString();
}

// TONE<n> reads the tone set as TONE<n>, STRongest<n> the n-th strongest found; a reading below
// the measurement's floor answers not-a-number, where MEAS:ALL?'s JSON has null and its flag.
TEST_F(WindowRemoteTest, ReadingsAreOfTheToneSetAndBelowTheFloorAreNotANumber) {
  Play(2);
  auto s = Connect();
  s->write("FORM S24;:TONE1:FREQ 700;LEV -20;:TONE2:FREQ 1900;LEV -7;STAT ON\n");
  EXPECT_NEAR(Measure(*s, "MEAS:TONE1:FREQ?").toDouble(), 700, 0.01);
  EXPECT_NEAR(Ask(*s, "MEAS:TONE1:LEV?").toDouble(), -20, 0.05);
  EXPECT_NEAR(Ask(*s, "MEAS:TONE2:FREQ?").toDouble(), 1900, 0.01);
  EXPECT_NEAR(Ask(*s, "MEAS:STR1:FREQ?").toDouble(), 1900, 0.01);
  EXPECT_NEAR(Ask(*s, "MEASure:STRongest2:FREQuency?").toDouble(), 700, 0.01);
  EXPECT_EQ(Ask(*s, "MEAS:STR3:FREQ?"), "9.91E+37");
  // A tone switched off is not measured, even where another one sits.
  s->write("TONE2:FREQ 700.5;:TONE1 OFF\n");
  EXPECT_EQ(Measure(*s, "MEAS:TONE1:FREQ?"), "9.91E+37");
  EXPECT_NEAR(Ask(*s, "MEAS:TONE2:FREQ?").toDouble(), 700.5, 0.01);

  // The precise stream's image and noise lie below what s24 resolves in one block.
  const QJsonObject all = QJsonDocument::fromJson(Ask(*s, "MEAS:ALL?")).object();
  ASSERT_FALSE(all.isEmpty());
  ASSERT_TRUE(all.value("noiseFloorBelowFloor").toBool());
  ASSERT_TRUE(all.value("tones").toArray().at(0).toObject().value("imageBelowFloor").toBool());
  EXPECT_EQ(Ask(*s, "MEAS:NOIS?"), "9.91E+37");
  EXPECT_EQ(Ask(*s, "MEAS:TONE2:IMAG?"), "9.91E+37");
  EXPECT_EQ(Ask(*s, "MEAS:STR1:IMAG?"), "9.91E+37");
  EXPECT_EQ(Ask(*s, "SYST:ERR?"), "0,\"No error\"");
}

// A client that makes the instrument read hostile profiles, twenty in one line, and one whose
// lines cost it thousands of settings, beside one that asks *IDN?: the files are read and parsed
// off the window's thread, so every answer to the other client comes within 100 ms, and the sound
// goes on meanwhile.
TEST_F(WindowRemoteTest, HostileProfilesHoldUpNoOtherClient) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::ofstream(dir.filePath("deep.json").toStdString()) << std::string(1 << 20, '[');
  QByteArray line;
  for (int i = 0; i < 20; ++i) line += "CORR:PROF \"" + dir.filePath("deep.json").toUtf8() + "\";";
  line += "*OPC?\n";
  // And one whose lines cost the instrument thousands of settings each.
  QByteArray costly;
  for (int i = 0; i < 4000; ++i) costly += "TONE1:FREQ " + QByteArray::number(100 + i % 900) + ';';
  costly += "*OPC?\n";
  auto attacker = Connect();
  auto spender = Connect();
  auto good = Connect();
  EXPECT_EQ(Ask(*good, "*IDN?"), RemoteInstrument::Identity());
  attacker->write(line.repeated(5));
  spender->write(costly.repeated(20));
  qint64 slowest = 0;
  for (int i = 0; i < 40; ++i) {
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(Ask(*good, "*IDN?", 100), RemoteInstrument::Identity()) << "query " << i;
    slowest = std::max(slowest, t.elapsed());
    Play(1);
  }
  std::printf("slowest *IDN? beside the hostile client: %lld ms\n",
              static_cast<long long>(slowest));
  int done = 0;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        while (attacker->canReadLine()) done += attacker->readLine() == "1\n";
        return done == 5;
      },
      20000));
  EXPECT_EQ(Correction(), nullptr);
}

// Silent clients are closed after --remote-idle, and a newcomer that finds every place taken
// takes the one idle longest; each closed client is told why.
TEST_F(WindowRemoteTest, IdleClientsGiveWayToNewOnes) {
  RemoteControl control(GeneratorRig{&form_->AudioOut1, form_->Supervisor, form_->Generator});
  RemoteOptions options;
  options.port = 0;
  options.idleSeconds = 1;
  ASSERT_TRUE(control.Open(options));
  const auto port =
      static_cast<quint16>(control.StatusText().section(':', 2).section(' ', 0, 0).toUInt());
  auto connect = [port] {
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QStringLiteral("127.0.0.1"), port);
    EXPECT_TRUE(QTest::qWaitFor([&] { return s->state() == QAbstractSocket::ConnectedState; }));
    return s;
  };
  // Four clients each waiting for a measurement (nothing plays): none is idle, so a fifth is
  // turned away.
  {
    std::vector<std::unique_ptr<QTcpSocket>> busy;
    for (int i = 0; i < 4; ++i) {
      busy.push_back(connect());
      busy.back()->write("MEAS:TONE1:FREQ?\n");
    }
    QTest::qWait(200);
    auto fifth = connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fifth->canReadLine(); }));
    EXPECT_EQ(fifth->readLine().trimmed(), "-310,\"System error;at most 4 clients\"");
    for (auto& b : busy) EXPECT_FALSE(b->canReadLine());
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return control.StatusText().endsWith("(0 clients)"); }));
  std::vector<std::unique_ptr<QTcpSocket>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connect());
    EXPECT_EQ(Ask(*held.back(), "*IDN?"), RemoteInstrument::Identity());
  }
  // The first has been silent longest.
  auto newcomer = connect();
  EXPECT_EQ(Ask(*newcomer, "*IDN?"), RemoteInstrument::Identity());
  ASSERT_TRUE(QTest::qWaitFor([&] { return held[0]->canReadLine(); }));
  EXPECT_TRUE(held[0]->readLine().startsWith("-310,\"System error;closed for a new client"));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return held[0]->state() == QAbstractSocket::UnconnectedState; }));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(held[i]->canReadLine());
  // Then every one of them falls silent.
  for (auto* s : {held[1].get(), held[2].get(), held[3].get(), newcomer.get()}) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->canReadLine(); }, 5000));
    EXPECT_EQ(s->readLine().trimmed(), "-310,\"System error;idle for 1 s, closed\"");
    EXPECT_TRUE(QTest::qWaitFor([&] { return s->state() == QAbstractSocket::UnconnectedState; }));
  }
}

}  // namespace

namespace {

// The commands the manual's COMMANDS section names: the bold terms of its term lines (a term
// line is one not indented under another), "?" included.
std::set<std::string> ManualHeaders(const std::string& path) {
  std::ifstream in(path);
  std::set<std::string> found;
  bool inCommands = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# ")) inCommands = line == "# COMMANDS";
    if (!inCommands || line.empty() || line[0] != '*') continue;
    // Bold runs between unescaped asterisks; a backslash before one makes it literal.
    std::string term;
    bool bold = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '*') {
        if (bold) term += '*';
        ++i;
      } else if (line[i] == '*') {
        if (bold) found.insert(term);
        term.clear();
        bold = !bold;
      } else if (bold) {
        term += line[i];
      }
    }
  }
  return found;
}

}  // namespace

// iqtone-scpi(7) lists every command the parser is built with, and nothing it is not: a command
// added to the instrument and forgotten in the manual, or one that is gone, fails here.
TEST_F(WindowRemoteTest, TheManualListsEveryCommandAndOnlyThose) {
  const RemoteInstrument instrument(
      GeneratorRig{&form_->AudioOut1, form_->Supervisor, form_->Generator});
  const std::vector<std::string> list = instrument.CommandHeaders();
  const std::set<std::string> known(list.begin(), list.end());
  const std::set<std::string> manual = ManualHeaders(IQTONE_SCPI_MANUAL);
  ASSERT_GT(known.size(), 30u);
  for (const std::string& h : known) EXPECT_TRUE(manual.contains(h)) << "not in the manual: " << h;
  for (const std::string& h : manual) EXPECT_TRUE(known.contains(h)) << "no such command: " << h;
}
