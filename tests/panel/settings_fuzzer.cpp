// libFuzzer target for the settings file the window reads back at start: any bytes as the INI
// file, read the way the program reads it. Besides the sanitizers' findings it checks what the
// window relies on: the device it is given is the default (empty) or a name of printable text
// within the length limit, and that name, remembered again, reads back the same.
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/remembereddevice.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A fresh name each time: QSettings keeps what it read of a path for as long as it can.
QString NextPath() {
  static QTemporaryDir dir;
  static quint64 n = 0;
  Check(dir.isValid());
  return dir.filePath(QStringLiteral("iqtone-%1.conf").arg(++n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString path = NextPath();
  {
    QFile f(path);
    Check(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
  }
  QString name;
  {
    const QSettings settings(path, QSettings::IniFormat);
    name = RememberedOutputDevice(settings);
  }
  QFile::remove(path);
  Check(name.size() <= kMaxRememberedDeviceChars);
  Check(name != QStringLiteral("default"));
  for (const QChar c : name) Check(c.category() != QChar::Other_Control);
  if (name.isEmpty()) return 0;
  const QString again = NextPath();
  {
    QSettings settings(again, QSettings::IniFormat);
    RememberOutputDevice(settings, name);
  }
  {
    const QSettings settings(again, QSettings::IniFormat);
    Check(RememberedOutputDevice(settings) == name);
  }
  QFile::remove(again);
  return 0;
}
