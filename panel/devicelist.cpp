/*
 * Builds the device entries shown to the user and finds the chosen one; the output and input
 * versions only prepare arguments for that shared rule.
 */
#include "panel/devicelist.h"

DeviceList ListDevices(const QList<PlaybackSupervisor::OutputDevice>& devices,
                       const QString& chosen) {
  DeviceList list;
  list.current = -1;
  for (const PlaybackSupervisor::OutputDevice& d : devices) {
    // An earlier entry matching by description wins over a later one matching by name.
    if (list.current < 0 && (d.name == chosen || (!chosen.isEmpty() && d.description == chosen))) {
      list.current = list.entries.size();
    }
    list.entries.append({d.name, d.description, true});
  }
  if (list.current < 0) {
    // Set before the append, so it is the new entry's index: 2 after two devices.
    list.current = list.entries.size();
    list.entries.append({chosen, chosen, false});
  }
  return list;
}

DeviceList OutputDeviceList(const PlaybackSupervisor& supervisor) {
  return ListDevices(supervisor.outputDevices(), supervisor.outputDevice());
}

DeviceList InputDeviceList(const QList<PulseConnection::Source>& sources, const QString& chosen) {
  QList<PlaybackSupervisor::OutputDevice> devices{{QString(), QStringLiteral("None")}};
  for (const PulseConnection::Source& s : sources) {
    const QString label = s.description.isEmpty() ? s.name : s.description;
    devices.append({s.name, s.monitor ? label + QStringLiteral(" [monitor]") : label});
  }
  return ListDevices(devices, chosen);
}
