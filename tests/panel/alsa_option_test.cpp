// The program without a sound server (see tests/audio/private_alsa.h): --list-devices offers
// ALSA's output and input devices, each after "System default", and --device with a name ALSA does
// not have plays the window's tone on ALSA's default and says so.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include "audio/alsa/alsabackend.h"
#include "private_alsa.h"
#include "signal_measure.h"

namespace {

// The program started with args on that machine, with settings of its own (never the real
// user's), on the offscreen platform.
class ProgramWithoutServer : public testing::Test {
 protected:
  void Start(const QStringList& args) {
    ASSERT_TRUE(alsa_.valid() && config_.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(alsa_.environment());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config_.path());
    p_.setProcessEnvironment(env);
    p_.start(IQTONE_BINARY, args);
    ASSERT_TRUE(p_.waitForStarted(5000));
  }
  void TearDown() override {
    if (p_.state() == QProcess::NotRunning) return;
    p_.kill();
    p_.waitForFinished(5000);
  }

  PrivateAlsa alsa_{IQTONE_ALSA_TEST_PLUGIN};
  QTemporaryDir config_;
  QProcess p_;
};

TEST_F(ProgramWithoutServer, ListsSystemDefaultThenAlsasDevices) {
  ASSERT_NO_FATAL_FAILURE(Start({"--list-devices"}));
  QProcess& p = p_;
  ASSERT_TRUE(p.waitForFinished(20000));
  EXPECT_EQ(p.exitCode(), 0);
  const QStringList lines =
      QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  const QString err = QString::fromUtf8(p.readAllStandardError());
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_TRUE(lines[0].startsWith("(default) ") && lines[0].endsWith(" System default"))
      << lines[0].toStdString();
  EXPECT_TRUE(err.contains("no sound server could be reached; these are ALSA's output devices"))
      << err.toStdString();
  // The same devices the window's menu offers on this machine, name then description.
  alsa_.apply();
  iqtone::audio::AlsaBackend alsa;
  const auto outputs = alsa.devices(iqtone::audio::Direction::kOutput);
  // Then, under their heading, the devices iqtone-analyze --input records from without a server:
  // ALSA's capture devices after the system's default.
  const auto inputs = alsa.devices(iqtone::audio::Direction::kInput);
  ASSERT_EQ(lines.size(), static_cast<qsizetype>(outputs.size() + 3 + inputs.size()))
      << lines.join('\n').toStdString();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const QString& line = lines[static_cast<qsizetype>(i) + 1];
    EXPECT_TRUE(line.startsWith(QString::fromStdString(outputs[i].name) + ' '));
    EXPECT_TRUE(line.endsWith(' ' + QString::fromStdString(outputs[i].description)));
  }
  const auto in = static_cast<qsizetype>(outputs.size()) + 1;
  EXPECT_EQ(lines[in], "Inputs (iqtone-analyze --input NAME):");
  EXPECT_TRUE(lines[in + 1].startsWith("(default) ") && lines[in + 1].endsWith(" System default"))
      << lines[in + 1].toStdString();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const QString& line = lines[in + 2 + static_cast<qsizetype>(i)];
    EXPECT_TRUE(line.startsWith(QString::fromStdString(inputs[i].name) + ' ') &&
                line.endsWith(' ' + QString::fromStdString(inputs[i].description)))
        << line.toStdString();
  }
}

TEST_F(ProgramWithoutServer, ADeviceNotThereGetsTheToneOnTheDefaultAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(Start({"--device", "hw:NoSuchCard,0"}));
  QProcess& p = p_;
  QElapsedTimer t;
  t.start();
  QByteArray err;
  const QByteArray said =
      "iqtone: Device 'hw:NoSuchCard,0' not found \xE2\x80\x94 playing on the default\n";
  // The window's first buffers are silent: the tone follows within about half a second.
  std::vector<StereoFrame> frames;
  std::size_t sound = 0;
  while (t.elapsed() < 10000) {
    p.waitForReadyRead(100);
    err += p.readAllStandardError();
    QFile f(alsa_.playedPath());
    if (f.open(QIODevice::ReadOnly)) frames = DecodeFrames(f.readAll());
    sound = 0;
    while (sound < frames.size() && frames[sound].left == 0 && frames[sound].right == 0) ++sound;
    if (err.contains(said) && frames.size() >= sound + 24000) break;
  }
  p.terminate();
  EXPECT_TRUE(p.waitForFinished(5000));
  EXPECT_TRUE(err.contains(said)) << err.toStdString();
  ASSERT_GE(frames.size(), sound + 24000) << "the tone did not reach ALSA's default device";
  EXPECT_NEAR(RotationHz(frames, sound + 4800, sound + 24000), 1000.0, 1.0);
}

}  // namespace
