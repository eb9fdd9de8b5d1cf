#include "panel/devicelist.h"

DeviceList ListDevices(const QList<PlaybackSupervisor::OutputDevice>& devices,
                       const QString& chosen) {
  DeviceList list;
  list.current = -1;
  for (const PlaybackSupervisor::OutputDevice& d : devices) {
    if (list.current < 0 && (d.name == chosen || (!chosen.isEmpty() && d.description == chosen))) {
      list.current = list.entries.size();
    }
    list.entries.append({d.name, d.description, true});
  }
  if (list.current < 0) {
    list.current = list.entries.size();
    list.entries.append({chosen, chosen, false});
  }
  return list;
}

DeviceList OutputDeviceList(const PlaybackSupervisor& supervisor) {
  return ListDevices(supervisor.outputDevices(), supervisor.outputDevice());
}

DeviceList InputDeviceList(const std::vector<iqtone::audio::DeviceInfo>& inputs,
                           const QString& chosen) {
  QList<PlaybackSupervisor::OutputDevice> devices{{QString(), QStringLiteral("None")}};
  for (const iqtone::audio::DeviceInfo& d : inputs) {
    const QString name = QString::fromStdString(d.name);
    const QString label = d.description.empty() ? name : QString::fromStdString(d.description);
    devices.append({name, d.monitor ? label + QStringLiteral(" [monitor]") : label});
  }
  return ListDevices(devices, chosen);
}
