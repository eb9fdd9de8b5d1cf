/*
 * Stores and reads back two device names under separate keys, through one shared pair of helpers.
 * Names are checked on reading, not on writing, so an unsuitable stored value simply reads as
 * empty.
 */
#include "app/remembereddevice.h"

#include <QVariant>
#include <algorithm>

namespace {

const QString kDeviceKey = QStringLiteral("output/device");
const QString kInputKey = QStringLiteral("input/device");

bool IsDeviceName(const QString& name) {
  if (name.isEmpty() || name.size() > kMaxRememberedDeviceChars) return false;
  return std::none_of(name.begin(), name.end(), [](QChar c) {
    // The test runs on single UTF-16 units, so a character that needs a surrogate pair is refused
    // as well.
    return c.category() == QChar::Other_Control || c.isSurrogate() || c.isNonCharacter();
  });
}

QString Remembered(const QSettings& settings, const QString& key) {
  const QVariant value = settings.value(key);
  // "@Variant(...)", "@ByteArray(...)" and lists ("a, b") read back as other types.
  if (value.metaType().id() != QMetaType::QString) return {};
  const QString name = value.toString();
  return IsDeviceName(name) ? name : QString();
}

void Remember(QSettings& settings, const QString& key, const QString& name) {
  if (name.isEmpty()) {
    settings.remove(key);
  } else {
    settings.setValue(key, name);
  }
  // Written out now, so the choice does not depend on how the program ends.
  settings.sync();
}

}  // namespace

QString RememberedOutputDevice(const QSettings& settings) {
  const QString name = Remembered(settings, kDeviceKey);
  // The word "default" also stands for the system's output, as it does for --device; the input
  // name gets no such mapping.
  return name == QStringLiteral("default") ? QString() : name;
}

void RememberOutputDevice(QSettings& settings, const QString& name) {
  Remember(settings, kDeviceKey, name);
}

QString RememberedInputDevice(const QSettings& settings) { return Remembered(settings, kInputKey); }

void RememberInputDevice(QSettings& settings, const QString& name) {
  Remember(settings, kInputKey, name);
}
