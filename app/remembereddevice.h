// The settings kept between runs: the output device picked in the window's menu and the input
// picked in the test bench, by their names, in the per-user configuration file
// (~/.config/iqtone/iqtone.conf, INI). The file is the user's
// to edit, so what is read back is checked before the window gets it.
#pragma once

#include <QSettings>
#include <QString>

// Names longer than this are no sound server's or ALSA's device.
inline constexpr qsizetype kMaxRememberedDeviceChars = 1024;

// The remembered device: empty for the system's default, for none remembered, and for a value
// that is no device name (not text, empty, longer than kMaxRememberedDeviceChars, or holding
// control characters).
QString RememberedOutputDevice(const QSettings& settings);
// Remembers name (empty: the system's default, which removes the entry) and writes the file.
void RememberOutputDevice(QSettings& settings, const QString& name);

// The same for the bench's input: empty for none.
QString RememberedInputDevice(const QSettings& settings);
void RememberInputDevice(QSettings& settings, const QString& name);
