// A machine without a sound server and with a stand-in for a sound card, for the tests of
// playback through ALSA. PULSE_SERVER names a socket nobody listens on, and a private ALSA
// configuration replaces the system's (neither its cards nor its hooks, which would look for a
// server): its default device plays into the paced stand-in of alsa_test_plugin.cpp behind
// ALSA's own "file" device, which keeps every frame played, and records from the stand-in.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <cstddef>
#include <vector>

#include "sound_test_support.h"

class PrivateAlsa {
 public:
  // plugin: the module built from alsa_test_plugin.cpp; recording: what the stand-in records
  // (its settings, e.g. "tone 1000"; none: the count of frames).
  explicit PrivateAlsa(const QByteArray& plugin, const QByteArray& recording = QByteArray()) {
    if (!dir_.isValid()) return;
    played_ = dir_.filePath(QStringLiteral("played.raw"));
    config_ = dir_.filePath(QStringLiteral("asound.conf"));
    QFile f(config_);
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write("pcm_type.iqtest_paced { lib \"" + plugin + "\" }\n");
    f.write("ctl_type.iqtest_card { lib \"" + plugin + "\" }\n");
    f.write("pcm.iqpaced { type iqtest_paced }\n");
    f.write("pcm.iqfile {\n  type file\n  slave.pcm \"iqpaced\"\n  file \"" + played_.toUtf8() +
            "\"\n  format \"raw\"\n  truncate true\n}\n");
    f.write("pcm.iqrecord { type iqtest_paced " + recording + " }\n");
    f.write("pcm.!default { type asym playback.pcm \"iqfile\" capture.pcm \"iqrecord\" }\n");
    f.write("ctl.!default { type iqtest_card }\n");
    valid_ = f.error() == QFileDevice::NoError;
  }

  bool valid() const { return valid_; }
  // For this process: before anything opens ALSA or a server connection.
  void apply() const {
    const QProcessEnvironment env = environment();
    for (const QString& key : env.keys())
      qputenv(key.toUtf8().constData(), env.value(key).toUtf8());
  }
  // For a child program.
  QProcessEnvironment environment() const {
    QProcessEnvironment env;
    env.insert(QStringLiteral("ALSA_CONFIG_PATH"), config_);
    env.insert(QStringLiteral("PULSE_SERVER"),
               QStringLiteral("unix:") + dir_.filePath(QStringLiteral("nobody-listens")));
    return env;
  }

  // Every frame (s16le stereo) the default device was given since its last open.
  std::vector<Frame> played() const {
    QFile f(played_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return FramesOf(f.readAll());
  }
  QString playedPath() const { return played_; }
  std::size_t playedFrames() const {
    return static_cast<std::size_t>(QFileInfo(played_).size() / 4);
  }

 private:
  QTemporaryDir dir_;
  QString config_;
  QString played_;
  bool valid_ = false;
};
