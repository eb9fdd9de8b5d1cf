// The measurements of a remote client reading the input, on each private sound server: the
// generator's tone played into the test sink and measured from its monitor, each reading taken
// only once the last setting can have come back, a tone that only the input carries, and the
// input's commands refusing what is not there.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "../audio/sound_test_support.h"
#include "panel/Form1.h"
#include "remote/remotecontrol.h"

namespace {

class RemoteInputTest : public testing::Test {
 protected:
  void SetUp() override {
    form_ = std::make_unique<TForm1>(nullptr, 1.0);
    control_ = std::make_unique<RemoteControl>(
        GeneratorRig{&form_->AudioOut1, form_->Supervisor, form_->Generator});
    RemoteOptions options;
    options.port = 0;
    ASSERT_TRUE(control_->Open(options));
    const auto port =
        static_cast<quint16>(control_->StatusText().section(':', 2).section(' ', 0, 0).toUInt());
    client_.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return client_.state() == QAbstractSocket::ConnectedState; }));
  }
  void TearDown() override {
    client_.abort();
    control_.reset();
    form_.reset();
  }
  // Sends line and returns the answer ("" if none came).
  QByteArray Ask(const QByteArray& line, int ms = 10000) {
    client_.write(line + '\n');
    if (!QTest::qWaitFor([&] { return client_.canReadLine(); }, ms)) return {};
    return client_.readLine().trimmed();
  }
  double Number(const QByteArray& query) {
    bool ok = false;
    const double v = Ask(query).toDouble(&ok);
    return ok ? v : std::nan("");
  }

  std::unique_ptr<TForm1> form_;
  std::unique_ptr<RemoteControl> control_;
  QTcpSocket client_;
};

TEST_F(RemoteInputTest, ChoosesOnlyInputsThatAreThere) {
  EXPECT_EQ(Ask("INP?"), "0");
  EXPECT_EQ(Ask("INP:DEV?"), "\"default\"");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Ask("INP:DEV:CAT?").contains("\"iqtest.monitor\""); }));
  EXPECT_TRUE(Ask("INP:DEV:CAT?").startsWith("\"default\","));
  for (const QByteArray& bad : {QByteArray("INP:DEV \"no such source\""),
                                QByteArray("INP:DEV \"") + QByteArray(3000, 'x') + "\"",
                                QByteArray("INP:DEV \"odd\tname\"")}) {
    SCOPED_TRACE(bad.left(40).toStdString());
    client_.write(bad + '\n');
    EXPECT_TRUE(Ask("SYST:ERR?").startsWith("-224,")) << "not refused";
    EXPECT_EQ(Ask("INP:DEV?"), "\"default\"");
  }
  EXPECT_TRUE(Ask("INP:STAT MAYBE;:SYST:ERR?").startsWith("-224,"));
  EXPECT_EQ(Ask("INP:DEV \"iqtest.monitor\";:INP ON;:INP:DEV?;:INP?"), "\"iqtest.monitor\";1");
  EXPECT_EQ(Ask("*RST;:INP?"), "0");
  EXPECT_EQ(Ask("SYST:ERR?"), "0,\"No error\"");
}

// Every reading after a change of frequency is of the new one: none is taken from frames
// recorded before the change could come back.
TEST_F(RemoteInputTest, MeasuresTheLoopOnlyAfterTheChangeCameBack) {
  client_.write("*RST;:TONE1:FREQ 3 KHZ;LEV -10;:OUTP ON\n");
  client_.write("INP:DEV \"iqtest.monitor\";:INP ON\n");
  EXPECT_NEAR(Number("MEAS:TONE1:FREQ?"), 3000.0, 0.05);
  EXPECT_NEAR(Number("MEAS:TONE1:LEV?"), -10.0, 0.1);
  for (const double f : {-4321.5, 7777.0, 1234.25, -900.0}) {
    SCOPED_TRACE(f);
    client_.write(QByteArray("TONE1:FREQ ") + QByteArray::number(f) + '\n');
    EXPECT_NEAR(Number("MEAS:TONE1:FREQ?"), f, 0.05);
  }
  const QJsonObject all = QJsonDocument::fromJson(Ask("MEAS:ALL?")).object();
  EXPECT_EQ(all.value("input").toString(), "iqtest.monitor")
      << Ask("MEAS:ALL?").left(200).toStdString();
  EXPECT_EQ(Ask("SYST:ERR?"), "0,\"No error\"");
}

// With the output off, the input carries only what another program plays into the sink.
TEST_F(RemoteInputTest, MeasuresWhatAnotherProgramPlays) {
  constexpr double kHz = -1500.0;
  QTemporaryDir dir;
  client_.write("*RST;:OUTP OFF;:INP:DEV \"iqtest.monitor\";:INP ON\n");
  auto player = PlayTone(dir, kHz, 0.25, 20);
  ASSERT_TRUE(player && player->Started());
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return std::abs(Number("MEAS:STR1:FREQ?") - kHz) < 0.05; }, 15000));
  // The first reading that finds the tone may be of a stretch it began in, weaker by the window:
  // the stretch (16384 frames, 0.34 s) after a little longer is wholly of the tone.
  QTest::qWait(500);
  EXPECT_NEAR(Number("MEAS:STR1:FREQ?"), kHz, 0.05);
  EXPECT_NEAR(Number("MEAS:STR1:LEV?"), 20 * std::log10(0.25), 0.1);
  // What another program plays is no tone set here: tone 1 is set at 1 kHz.
  EXPECT_EQ(Ask("MEAS:TONE1:FREQ?"), "9.91E+37");
  // The input off: the generated stream again, which is off, so nothing fresh; the hint names
  // the output, and not the input, which is no longer measured.
  client_.write("INP OFF;:MEAS:PEAK?\n");
  const QByteArray stale = Ask("SYST:ERR?", 15000);
  EXPECT_TRUE(stale.startsWith("-230,")) << stale.toStdString();
  EXPECT_TRUE(stale.contains("(is the output on?)")) << stale.toStdString();
  // The input on again, its sink suspended so that its monitor brings nothing back: now the hint
  // names the input (it once asked about the output here too). PipeWire wakes a suspended node
  // for a new recording, so only PulseAudio holds the input silent.
  const char* ctl = std::getenv("IQTONE_TEST_SERVER_CTL");
  if (ctl != nullptr && std::string(ctl).find("pipewire") != std::string::npos) {
    std::printf("PipeWire: the stale hint of a silent input is checked on PulseAudio only\n");
    return;
  }
  ASSERT_EQ(std::system("pactl suspend-sink iqtest 1 >/dev/null"), 0);
  client_.write("INP ON;:MEAS:PEAK?\n");
  const QByteArray silent = Ask("SYST:ERR?", 15000);
  EXPECT_EQ(std::system("pactl suspend-sink iqtest 0 >/dev/null"), 0);
  EXPECT_TRUE(silent.startsWith("-230,")) << silent.toStdString();
  EXPECT_TRUE(silent.contains("from the input")) << silent.toStdString();
}

}  // namespace
