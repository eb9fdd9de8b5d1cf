/*
 * Answers size and name queries from one constant table and parses names back through it, so both
 * directions agree.
 */
#include "dsp/sampleformat.h"

namespace iqtone::dsp {

namespace {

struct FormatEntry {
  SampleFormat format;
  std::string_view name;
  int bytes;
};

// Names must be lower case here, since parsing folds only the caller's text.
constexpr FormatEntry kTable[] = {{SampleFormat::kS16, "s16", 2},
                                  {SampleFormat::kS24, "s24", 3},
                                  {SampleFormat::kS32, "s32", 4},
                                  {SampleFormat::kF32, "f32", 4}};

const FormatEntry& EntryOf(SampleFormat format) {
  for (const FormatEntry& e : kTable)
    if (e.format == format) return e;
  // A value outside the enumerators is treated as s16, so callers still get 2 bytes.
  return kTable[0];
}

}  // namespace

int BytesPerSample(SampleFormat format) { return EntryOf(format).bytes; }

std::string_view SampleFormatName(SampleFormat format) { return EntryOf(format).name; }

std::optional<SampleFormat> ParseSampleFormat(std::string_view name) {
  // SCPI says S24, a shell user s24: both are the one format.
  const auto same = [](std::string_view a, std::string_view b) {
    // Equal lengths keep b[i] in range and stop a prefix such as "s2" from matching.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
      if (c != b[i]) return false;
    }
    return true;
  };
  for (const FormatEntry& e : kTable)
    if (same(name, e.name)) return e.format;
  return std::nullopt;
}

}  // namespace iqtone::dsp
