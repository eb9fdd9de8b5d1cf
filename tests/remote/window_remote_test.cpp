// Remote control of the window's generator, on the scripted wave-out device (offscreen): the
// status line, a client taking the generator, a measurement that waits for frames played after
// the last setting, and clients that flood, stall or send endless lines beside one that works.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QTcpSocket>
#include <QTest>
#include <memory>

#include "audio/AudioIO.h"
#include "audio/scriptedwaveout.h"
#include "dsp/dspfil.h"
#include "dsp/synth.h"
#include "panel/Form1.h"
#include "panel/generatorcontrol.h"
#include "remote/instrument.h"
#include "remote/remotecontrol.h"

namespace {

class WindowRemoteTest : public testing::Test {
 protected:
  void SetUp() override {
    toneState = ToneState{};
    for (double* a : {coef1, coef2, dline1, dline2}) std::fill(a, a + kFilterCapacity, 0.0);
    SetWaveOutFactory([] { return std::make_unique<ScriptedWaveOut>(); });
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
    SetWaveOutFactory({});
  }
  ScriptedWaveOut* Device() const {
    return dynamic_cast<ScriptedWaveOut*>(form_->AudioOut1->device());
  }
  // Plays n buffers (5500 frames each at 48000 frames/s).
  void Play(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(Device()->completeNext());
      QCoreApplication::sendPostedEvents();
    }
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

}  // namespace
