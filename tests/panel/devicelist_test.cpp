// The one rule that picks the checked entry of the window's device menu and the bench's device
// list.
#include "panel/devicelist.h"

#include <gtest/gtest.h>

namespace {

// Checks how a list of sound devices and a chosen string become menu entries plus the index of the
// current one. Both tests run a table of choices through a list builder: ListDevices gets outputs
// whose default is already first, while InputDeviceList must put its own "None" entry in front of
// the sources. Each case compares the entries in order, then the index, then the extra entry that
// stands for a choice no device matches.
iqtone::audio::DeviceInfo Output(const char* name, const char* description) {
  iqtone::audio::DeviceInfo d;
  d.name = name;
  d.description = description;
  return d;
}

TEST(DeviceList, TheChoiceIsFoundByNameOrDescriptionElseShownAsAbsent) {
  const std::vector<iqtone::audio::DeviceInfo> devices = {
      Output("", "System default"),
      Output("sink.a", "Speakers"),
      Output("sink.b", "Headphones"),
      Output("sink.c", "Headphones"),
  };
  struct Case {
    const char* chosen;
    qsizetype current;
    bool added;  // listed after the devices, as not present
  };
  // "Headphones" describes entries 2 and 3 and must yield 2; "sink.gone" matches none of the four
  // devices, so the current index is 4, the appended entry.
  const Case cases[] = {
      {"", 0, false},         {"sink.b", 2, false},
      {"Speakers", 1, false}, {"Headphones", 2, false},  // the first of two alike
      {"sink.gone", 4, true}, {"speakers", 4, true},     // names are matched exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    const DeviceList list = ListDevices(devices, QString::fromUtf8(c.chosen));
    // Fatal on a mismatch, because the loop below indexes the entries and would run past the end
    // of a shorter list.
    ASSERT_EQ(list.entries.size(), static_cast<qsizetype>(devices.size()) + (c.added ? 1 : 0));
    for (std::size_t i = 0; i < devices.size(); ++i) {
      const auto& e = list.entries[static_cast<qsizetype>(i)];
      EXPECT_EQ(e.name, QString::fromStdString(devices[i].name));
      EXPECT_EQ(e.label, QString::fromStdString(devices[i].description));
      EXPECT_TRUE(e.present);
    }
    EXPECT_EQ(list.current, c.current);
    if (c.added) {
      EXPECT_EQ(list.entries.back().name, QString::fromUtf8(c.chosen));
      EXPECT_EQ(list.entries.back().label, QString::fromUtf8(c.chosen));
      EXPECT_FALSE(list.entries.back().present);
    }
  }
}

TEST(DeviceList, InputsStartWithNoneAndMarkTheMonitors) {
  using iqtone::audio::DeviceInfo;
  using iqtone::audio::Direction;
  // Source i must appear at i + 1, after "None": "sink.a.monitor" is sources[1] and becomes
  // current at 2.
  const std::vector<DeviceInfo> sources = {
      {"alsa_input.usb", "USB Audio Line In", Direction::kInput, false, 96000, "pulse"},
      {"sink.a.monitor", "Monitor of Speakers", Direction::kInput, true, 48000, "pulse"},
      {"bare", "", Direction::kInput, false, 48000, "pulse"},
  };
  struct Case {
    const char* chosen;
    qsizetype current;
    bool added;
  };
  const Case cases[] = {{"", 0, false},
                        {"sink.a.monitor", 2, false},
                        {"USB Audio Line In", 1, false},
                        {"bare", 3, false},
                        {"gone.monitor", 4, true}};
  // The suffix comes from the monitor flag, and an empty description falls back to the name, as
  // with "bare".
  const QStringList labels = {"None", "USB Audio Line In", "Monitor of Speakers [monitor]", "bare"};
  const QStringList names = {"", "alsa_input.usb", "sink.a.monitor", "bare"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    const DeviceList list = InputDeviceList(sources, QString::fromUtf8(c.chosen));
    ASSERT_EQ(list.entries.size(), labels.size() + (c.added ? 1 : 0));
    for (qsizetype i = 0; i < labels.size(); ++i) {
      EXPECT_EQ(list.entries[i].label, labels[i]);
      EXPECT_EQ(list.entries[i].name, names[i]);
      EXPECT_TRUE(list.entries[i].present);
    }
    EXPECT_EQ(list.current, c.current);
    if (c.added) {
      EXPECT_FALSE(list.entries.back().present);
    }
  }
}

}  // namespace
