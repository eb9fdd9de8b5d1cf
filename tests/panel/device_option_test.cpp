// The program's choice of output device against the private test server's two sinks: the list
// it prints, --device for one run, the device remembered from the menu, and a device that is
// not there.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>

namespace {

QString RunProgram(const QStringList& args, int* exitCode = nullptr) {
  QProcess p;
  p.start(IQTONE_BINARY, args);
  p.waitForFinished(20000);
  if (exitCode != nullptr) *exitCode = p.exitCode();
  return QString::fromUtf8(p.readAllStandardOutput());
}

// The index the server gives a sink.
QString SinkIndex(const QString& name) {
  QProcess p;
  p.start("pactl", {"list", "short", "sinks"});
  p.waitForFinished(5000);
  for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
    const QStringList f = line.split('\t');
    if (f.size() > 1 && f[1] == name) return f[0];
  }
  return {};
}

// The sinks that playback streams play on now, by index.
QStringList PlayingOn() {
  QProcess p;
  p.start("pactl", {"list", "short", "sink-inputs"});
  p.waitForFinished(5000);
  QStringList sinks;
  for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
    const QStringList f = line.split('\t');
    if (f.size() > 1) sinks << f[1];
  }
  return sinks;
}

// Whether the monitor of sink hears anything within ms milliseconds (the window's first
// buffers are silent, so a stream may take half a second to be heard).
bool Hears(const QString& sink, int ms) {
  QProcess p;
  p.start("parec", {"-d", sink + ".monitor", "--format=s16le", "--rate=48000", "--channels=2",
                    "--raw", "--latency-msec=20"});
  p.waitForStarted(5000);
  bool heard = false;
  QElapsedTimer t;
  t.start();
  while (!heard && t.elapsed() < ms) {
    p.waitForReadyRead(100);
    const QByteArray data = p.readAllStandardOutput();
    heard = std::any_of(data.begin(), data.end(), [](char c) { return c != 0; });
  }
  p.kill();
  p.waitForFinished(2000);
  return heard;
}

class Program : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config_.isValid());
    // Never the real user's settings.
    qputenv("XDG_CONFIG_HOME", config_.path().toUtf8());
  }
  void TearDown() override {
    if (proc_.state() != QProcess::NotRunning) {
      proc_.terminate();
      if (!proc_.waitForFinished(5000)) proc_.kill();
      proc_.waitForFinished(2000);
    }
  }
  // Starts the window and waits until it plays somewhere; returns the sink index.
  QString StartPlaying(const QStringList& args) {
    proc_.setProcessChannelMode(QProcess::SeparateChannels);
    proc_.start(IQTONE_BINARY, args);
    EXPECT_TRUE(proc_.waitForStarted(5000));
    QElapsedTimer t;
    t.start();
    while (PlayingOn().isEmpty() && t.elapsed() < 10000) QThread::msleep(50);
    const QStringList on = PlayingOn();
    return on.size() == 1 ? on[0] : QString();
  }
  QTemporaryDir config_;
  QProcess proc_;
};

TEST_F(Program, ListsTheOutputDevicesSystemDefaultFirst) {
  int code = -1;
  const QStringList lines = RunProgram({"--list-devices"}, &code).split('\n', Qt::SkipEmptyParts);
  EXPECT_EQ(code, 0);
  ASSERT_GE(lines.size(), 3);
  EXPECT_TRUE(lines[0].startsWith("default ") && lines[0].endsWith("System default"))
      << lines[0].toStdString();
  EXPECT_TRUE(lines.filter(QRegularExpression("^iqtest2 +iqtone second test sink$")).size() == 1)
      << lines.join('\n').toStdString();
  EXPECT_TRUE(lines.filter(QRegularExpression("^iqtest ")).size() == 1);
  EXPECT_TRUE(RunProgram({"--help"}, &code).contains("--device"));
  EXPECT_EQ(code, 0);
  RunProgram({"--no-such-option"}, &code);
  EXPECT_NE(code, 0);
}

// After the outputs, under their own heading, the server's inputs: the default first, then each
// source by name and description, each sink's monitor marked; the outputs' lines stay as above.
TEST_F(Program, ListsTheInputsAfterTheOutputsMonitorsMarked) {
  int code = -1;
  const QStringList lines = RunProgram({"--list-devices"}, &code).split('\n', Qt::SkipEmptyParts);
  EXPECT_EQ(code, 0);
  const qsizetype heading = lines.indexOf("Inputs (iqtone-analyze --input NAME):");
  ASSERT_GE(heading, 3) << lines.join('\n').toStdString();
  const QStringList outputs = lines.mid(0, heading);
  const QStringList inputs = lines.mid(heading + 1);
  EXPECT_EQ(outputs.filter(QRegularExpression("^iqtest2? ")).size(), 2);
  EXPECT_TRUE(outputs.filter(".monitor").isEmpty()) << "an input among the outputs";
  ASSERT_EQ(inputs.size(), 3) << inputs.join('\n').toStdString();
  EXPECT_TRUE(inputs[0].startsWith("default ") && inputs[0].endsWith(" System default"));
  EXPECT_EQ(inputs.filter(QRegularExpression("^iqtest\\.monitor +.* \\[monitor\\]$")).size(), 1);
  EXPECT_EQ(inputs
                .filter(QRegularExpression(
                    "^iqtest2\\.monitor +Monitor of iqtone second test sink \\[monitor\\]$"))
                .size(),
            1);
}

struct Case {
  const char* name;
  QStringList args;
  const char* remembered;  // what the settings file holds, or null
  const char* sink;        // where the sound must go
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Choice : public Program, public testing::WithParamInterface<Case> {};

TEST_P(Choice, SendsTheSoundToTheDeviceChosen) {
  const Case& c = GetParam();
  if (c.remembered != nullptr) {
    ASSERT_TRUE(QDir(config_.path()).mkpath("iqtone"));
    QFile f(config_.filePath("iqtone/iqtone.conf"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray("[output]\ndevice=") + c.remembered + "\n");
  }
  const QString on = StartPlaying(c.args);
  EXPECT_EQ(on, SinkIndex(c.sink));
  EXPECT_TRUE(Hears(c.sink, 3000));
  const QString other = QString(c.sink) == "iqtest" ? "iqtest2" : "iqtest";
  EXPECT_FALSE(Hears(other, 700));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, Choice,
    testing::Values(
        Case{"Default", {}, nullptr, "iqtest"},
        Case{"ByName", {"--device", "iqtest2"}, nullptr, "iqtest2"},
        Case{"ByDescription", {"--device", "iqtone second test sink"}, nullptr, "iqtest2"},
        Case{"Remembered", {}, "iqtest2", "iqtest2"},
        Case{"GivenBeatsRemembered", {"--device", "default"}, "iqtest2", "iqtest"}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The source a record stream of ours records, by the source's name ("" while there is none).
QString RecordingFrom() {
  QProcess p;
  p.start("pactl", {"list", "short", "source-outputs"});
  p.waitForFinished(5000);
  QStringList indices;
  for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
    const QStringList f = line.split('\t');
    if (f.size() > 1) indices << f[1];
  }
  if (indices.size() != 1) return {};
  p.start("pactl", {"list", "short", "sources"});
  p.waitForFinished(5000);
  for (const QString& line : QString::fromUtf8(p.readAllStandardOutput()).split('\n')) {
    const QStringList f = line.split('\t');
    if (f.size() > 1 && f[0] == indices[0]) return f[1];
  }
  return {};
}

// The bench opened at the start records the input remembered from the last run.
TEST_F(Program, TheBenchRecordsTheInputRemembered) {
  ASSERT_TRUE(QDir(config_.path()).mkpath("iqtone"));
  QFile f(config_.filePath("iqtone/iqtone.conf"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("[input]\ndevice=iqtest2.monitor\n");
  f.close();
  EXPECT_EQ(StartPlaying({"--bench"}), SinkIndex("iqtest"));
  QElapsedTimer t;
  t.start();
  while (RecordingFrom().isEmpty() && t.elapsed() < 10000) QThread::msleep(50);
  EXPECT_EQ(RecordingFrom(), "iqtest2.monitor");
}

TEST_F(Program, AMissingDeviceFallsBackToTheDefaultAndSaysSo) {
  const QString on = StartPlaying({"--device", "not-there"});
  EXPECT_EQ(on, SinkIndex("iqtest"));
  QElapsedTimer t;
  t.start();
  QByteArray err;
  while (!err.contains("not found") && t.elapsed() < 5000) {
    proc_.waitForReadyRead(100);
    err += proc_.readAllStandardError();
  }
  EXPECT_TRUE(
      err.contains("iqtone: Device 'not-there' not found \xE2\x80\x94 playing on the default\n"))
      << err.toStdString();
}

}  // namespace
