/*
 * Builds the entries a device menu shows and marks the chosen one. Both public lists go through
 * ListDevices, which keeps the order given and makes sure current points at an entry, adding one
 * for a choice that matches nothing.
 */
#include "panel/devicelist.h"

DeviceList ListDevices(const std::vector<iqtone::audio::DeviceInfo>& devices,
                       const QString& chosen) {
  DeviceList list;
  list.current = -1;
  // The default has no name, so it is in no lookup: an empty choice is the default's entry.
  const iqtone::audio::DeviceInfo* found = iqtone::audio::FindDevice(devices, chosen.toStdString());
  for (const iqtone::audio::DeviceInfo& d : devices) {
    // Compared by address, so of two devices with the same name only the one found is marked.
    if (list.current < 0 && (found != nullptr ? &d == found : chosen.isEmpty() && d.name.empty())) {
      list.current = list.entries.size();
    }
    list.entries.append(
        {QString::fromStdString(d.name), QString::fromStdString(d.description), true});
  }
  if (list.current < 0) {
    // Read before the append, so it is the index of the entry added next.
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
  // Its empty name is what an empty choice matches in ListDevices.
  iqtone::audio::DeviceInfo none;
  none.description = "None";
  none.direction = iqtone::audio::Direction::kInput;
  std::vector<iqtone::audio::DeviceInfo> devices{none};
  for (iqtone::audio::DeviceInfo d : inputs) {
    if (d.description.empty()) d.description = d.name;
    if (d.monitor) d.description += " [monitor]";
    devices.push_back(d);
  }
  return ListDevices(devices, chosen);
}
