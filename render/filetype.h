// The kinds of file the renderer writes, chosen by the output's extension or by --type: each
// file is what its name says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dsp/sampleformat.h"

namespace iqtone::render {

// kRaw is the frames without a header, as on standard output.
enum class FileType { kWav, kFlac, kAiff, kW64, kCaf, kOgg, kOpus, kMp3, kRaw };

// "wav, flac, aiff, w64, caf, ogg, opus, mp3 or raw", as --type takes them.
std::string FileTypeNames();
// A --type value, in any case.
std::optional<FileType> ParseFileType(std::string_view name);
std::string_view FileTypeName(FileType type);

// The type a file name asks for by its extension (in any case): WAV for a name without one.
// Empty for an extension of none of the types.
std::optional<FileType> FileTypeOfPath(std::string_view path);

// Why type cannot hold the stream (a sample format or a rate it does not take), or empty.
std::string FileTypeRefusal(FileType type, std::int32_t rate, dsp::SampleFormat format);

// Whether the type keeps every sample as it was (the lossy codecs do not).
bool IsLossless(FileType type);

// libsndfile's format for a file of type (WAV itself is decided by the writer: RF64 and the
// extensible header).
int SndfileFormat(FileType type, dsp::SampleFormat format);

}  // namespace iqtone::render
