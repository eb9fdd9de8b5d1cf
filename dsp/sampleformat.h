// The sample formats of a stream, shared by the synthesizers, the devices, the measurement and
// the programs, with the one table of their names ("s16", "s24", "s32", "f32").
// A frame is the left sample then the right one, little-endian; s24 is packed in three bytes,
// f32 is IEEE single in -1..1. 0 dBFS is a sine whose peak is the largest positive code
// (32767, 8388607, 2147483647) or 1.0.
#pragma once

#include <optional>
#include <string_view>

namespace iqtone::dsp {

enum class SampleFormat { kS16, kS24, kS32, kF32 };

inline constexpr SampleFormat kSampleFormats[] = {SampleFormat::kS16, SampleFormat::kS24,
                                                  SampleFormat::kS32, SampleFormat::kF32};

// Bytes of one sample (one channel): 2, 3, 4 or 4.
int BytesPerSample(SampleFormat format);

// The name used on command lines, in reports and in menus, and back.
std::string_view SampleFormatName(SampleFormat format);
std::optional<SampleFormat> ParseSampleFormat(std::string_view name);

}  // namespace iqtone::dsp
