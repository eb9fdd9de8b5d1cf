// The devices a window offers and which one of them is checked: the one rule the window's menu
// and the bench's lists all show.
#pragma once

#include <QList>
#include <QString>
#include <vector>

#include "audio/deviceinfo.h"
#include "audio/playbacksupervisor.h"

struct DeviceList {
  struct Entry {
    QString name;   // what the supervisor is given when the entry is picked
    QString label;  // what the user reads
    bool present = true;
  };
  QList<Entry> entries;
  qsizetype current = 0;  // the entry of the device chosen
};

// The devices (the system's default first) with the chosen one current: the first whose name is
// the choice, or whose description is a non-empty choice. A choice that is not there now is
// listed after them, not present, so the choice can still be seen.
DeviceList ListDevices(const std::vector<iqtone::audio::DeviceInfo>& devices,
                       const QString& chosen);
// The supervisor's output devices and its choice.
DeviceList OutputDeviceList(const PlaybackSupervisor& supervisor);
// The input devices: "None" first (empty name), then the inputs by the names people know them by,
// each output's monitor marked as such; chosen as in ListDevices.
DeviceList InputDeviceList(const std::vector<iqtone::audio::DeviceInfo>& inputs,
                           const QString& chosen);
