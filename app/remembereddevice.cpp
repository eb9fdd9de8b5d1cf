#include "app/remembereddevice.h"

#include <QVariant>
#include <algorithm>

namespace {

const QString kDeviceKey = QStringLiteral("output/device");

bool IsDeviceName(const QString& name) {
  if (name.isEmpty() || name.size() > kMaxRememberedDeviceChars) return false;
  return std::none_of(name.begin(), name.end(), [](QChar c) {
    return c.category() == QChar::Other_Control || c.isSurrogate() || c.isNonCharacter();
  });
}

}  // namespace

QString RememberedOutputDevice(const QSettings& settings) {
  const QVariant value = settings.value(kDeviceKey);
  // "@Variant(...)", "@ByteArray(...)" and lists ("a, b") read back as other types.
  if (value.metaType().id() != QMetaType::QString) return {};
  const QString name = value.toString();
  if (!IsDeviceName(name) || name == QStringLiteral("default")) return {};
  return name;
}

void RememberOutputDevice(QSettings& settings, const QString& name) {
  if (name.isEmpty()) {
    settings.remove(kDeviceKey);
  } else {
    settings.setValue(kDeviceKey, name);
  }
  settings.sync();
}
