// The output device remembered in the settings file: what an edited or damaged file gives the
// window, and every name the window can remember read back as it was.
#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include "app/remembereddevice.h"

namespace {

QString ReadBack(const QString& path) {
  const QSettings settings(path, QSettings::IniFormat);
  return RememberedOutputDevice(settings);
}

TEST(RememberedDevice, FileAsWrittenByHandGivesANameOrTheDefault) {
  struct Case {
    QByteArray file;
    QString expect;
  };
  const Case cases[] = {
      {"[output]\ndevice=alsa_output.usb-0d8c.analog-stereo\n",
       QStringLiteral("alsa_output.usb-0d8c.analog-stereo")},
      {"[output]\ndevice=hw:1,0\n", {}},  // unquoted, a comma makes a list
      {"[output]\ndevice=\"hw:1,0\"\n", QStringLiteral("hw:1,0")},
      {"[output]\ndevice=default\n", {}},
      {"[output]\ndevice=\n", {}},
      {"", {}},
      {"[other]\ndevice=x\n", {}},
      {"[output]\ndevice=@ByteArray(sink)\n", {}},
      {"[output]\ndevice=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n", {}},
      {"[output]\ndevice=@Invalid()\n", {}},
      {"[output]\ndevice=a\\tb\n", {}},  // a tab
      {"[output]\ndevice=a\\x1b[2Jb\n", {}},
      {"[output]\ndevice=" + QByteArray(kMaxRememberedDeviceChars + 1, 'x') + "\n", {}},
      {"[output]\ndevice=" + QByteArray(kMaxRememberedDeviceChars, 'x') + "\n",
       QString(kMaxRememberedDeviceChars, u'x')},
      {QByteArray("\0\xff\xfe[output]\ndevice=\xc3", 20), {}},
  };
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.left(60).toStdString());
    // A file of its own each time: QSettings keeps what it read of a path.
    const QString path = dir.filePath(QStringLiteral("case%1.conf").arg(n++));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.file);
    f.close();
    EXPECT_EQ(ReadBack(path), c.expect);
  }
}

TEST(RememberedDevice, EveryDeviceNameComesBackAsItWasRemembered) {
  const QString names[] = {
      QStringLiteral("alsa_output.pci-0000_00_1f.3.analog-stereo"),
      QStringLiteral("hw:CARD=PCH,DEV=0"),
      QStringLiteral("plughw:1,0"),
      QStringLiteral("  padded name  "),
      QStringLiteral("quote\" semicolon; hash# equals= backslash\\ at@"),
      QStringLiteral("@Variant(not one)"),
      QStringLiteral("Äußere Karte – 2 ✓"),
      QString(kMaxRememberedDeviceChars, u'n'),
  };
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  int n = 0;
  for (const QString& name : names) {
    SCOPED_TRACE(name.left(60).toStdString());
    const QString path = dir.filePath(QStringLiteral("name%1.conf").arg(n++));
    {
      QSettings settings(path, QSettings::IniFormat);
      RememberOutputDevice(settings, name);
    }
    EXPECT_EQ(ReadBack(path), name);
    {
      QSettings settings(path, QSettings::IniFormat);
      RememberOutputDevice(settings, QString());  // the default: nothing remembered
    }
    EXPECT_EQ(ReadBack(path), QString());
  }
}

// The bench's input sits beside the output in the same file: each is read and forgotten on its
// own, and a damaged input entry is no input.
TEST(RememberedDevice, TheInputIsKeptApartFromTheOutput) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("both.conf"));
  const QString output = QStringLiteral("alsa_output.usb.analog-stereo");
  const QString input = QStringLiteral("alsa_output.usb.analog-stereo.monitor");
  {
    QSettings settings(path, QSettings::IniFormat);
    RememberOutputDevice(settings, output);
    RememberInputDevice(settings, input);
  }
  {
    const QSettings settings(path, QSettings::IniFormat);
    EXPECT_EQ(RememberedOutputDevice(settings), output);
    EXPECT_EQ(RememberedInputDevice(settings), input);
  }
  {
    QSettings settings(path, QSettings::IniFormat);
    RememberInputDevice(settings, QString());  // None
  }
  {
    const QSettings settings(path, QSettings::IniFormat);
    EXPECT_EQ(RememberedOutputDevice(settings), output);
    EXPECT_EQ(RememberedInputDevice(settings), QString());
  }
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::Append));
  f.write("[input]\ndevice=@ByteArray(src)\n");
  f.close();
  const QSettings settings(path, QSettings::IniFormat);
  EXPECT_EQ(RememberedInputDevice(settings), QString());
  EXPECT_EQ(RememberedOutputDevice(settings), output);
}

}  // namespace
