/*
 * Ties each file type to its name, its extensions and its libsndfile codes in one constant table,
 * and answers which type a name or a path asks for. The lookups walk that table from the top,
 * while the limits on rate and sample format stand apart in a switch. No state is kept, so the
 * functions may be called in any order.
 */
#include "render/filetype.h"

#include <sndfile.h>

#include <array>
#include <cctype>

namespace iqtone::render {

namespace {

struct TypeEntry {
  FileType type;
  std::string_view name;
  std::string_view extensions[2];
  int major;
  int codec;  // 0: PCM or float of the stream's own format
};

// The row order is the order in which the names are listed to the user, and the first row is what
// EntryOf falls back to. Names and extensions must be lower case here, since only the user's text
// is lowered before comparing.
constexpr std::array<TypeEntry, 9> kTypes{{
    {FileType::kWav, "wav", {".wav", ""}, SF_FORMAT_WAV, 0},
    {FileType::kFlac, "flac", {".flac", ""}, SF_FORMAT_FLAC, 0},
    {FileType::kAiff, "aiff", {".aiff", ".aif"}, SF_FORMAT_AIFF, 0},
    {FileType::kW64, "w64", {".w64", ""}, SF_FORMAT_W64, 0},
    {FileType::kCaf, "caf", {".caf", ""}, SF_FORMAT_CAF, 0},
    {FileType::kOgg, "ogg", {".ogg", ".oga"}, SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {FileType::kOpus, "opus", {".opus", ""}, SF_FORMAT_OGG, SF_FORMAT_OPUS},
    {FileType::kMp3, "mp3", {".mp3", ""}, SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
    {FileType::kRaw, "raw", {".raw", ".pcm"}, 0, 0},
}};

const TypeEntry& EntryOf(FileType type) {
  for (const TypeEntry& e : kTypes) {
    if (e.type == type) return e;
  }
  return kTypes[0];
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int Pcm(dsp::SampleFormat format) {
  switch (format) {
    case dsp::SampleFormat::kS16:
      return SF_FORMAT_PCM_16;
    case dsp::SampleFormat::kS24:
      return SF_FORMAT_PCM_24;
    case dsp::SampleFormat::kS32:
      return SF_FORMAT_PCM_32;
    case dsp::SampleFormat::kF32:
      return SF_FORMAT_FLOAT;
  }
  // Reached only by a value outside the enumerators.
  return SF_FORMAT_PCM_16;
}

}  // namespace

std::string FileTypeNames() {
  std::string names;
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    names += i == 0 ? "" : (i + 1 == kTypes.size() ? " or " : ", ");
    names += kTypes[i].name;
  }
  return names;
}

std::optional<FileType> ParseFileType(std::string_view name) {
  const std::string given = Lower(name);
  for (const TypeEntry& e : kTypes) {
    if (e.name == given) return e.type;
  }
  return std::nullopt;
}

std::string_view FileTypeName(FileType type) { return EntryOf(type).name; }

std::optional<FileType> FileTypeOfPath(std::string_view path) {
  // The directory is cut off first so that a dot in it does not count: "out.d/take" is a WAV, and
  // "a.b.FLAC" gives ".flac".
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  // "name", ".hidden" and "name." say nothing of a type.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return FileType::kWav;
  const std::string extension = Lower(base.substr(dot));
  for (const TypeEntry& e : kTypes) {
    for (const std::string_view x : e.extensions) {
      if (!x.empty() && x == extension) return e.type;
    }
  }
  return std::nullopt;
}

// The text completes the caller's "cannot write PATH: ". Only FLAC looks at the format; the lossy
// types look at the rate alone.
std::string FileTypeRefusal(FileType type, std::int32_t rate, dsp::SampleFormat format) {
  switch (type) {
    case FileType::kFlac:
      if (format == dsp::SampleFormat::kS32 || format == dsp::SampleFormat::kF32) {
        return "FLAC holds 16 or 24 bits, not " + std::string(dsp::SampleFormatName(format)) +
               "; give --format s16 or s24, or another type (.wav, .w64, .caf)";
      }
      return {};
    case FileType::kOpus:
      if (rate != 48000) {
        return "Opus runs at 48000 frames/s, not " + std::to_string(rate) +
               "; give --rate 48000, or a lossless type (.flac, .wav)";
      }
      return {};
    case FileType::kMp3:
      if (rate != 44100 && rate != 48000) {
        return "MP3 runs at 44100 or 48000 frames/s, not " + std::to_string(rate) +
               "; give --rate 48000, or a lossless type (.flac, .wav)";
      }
      return {};
    case FileType::kOgg:
      if (rate > 192000) {
        return "Ogg Vorbis runs at up to 192000 frames/s, not " + std::to_string(rate) +
               "; give a lower --rate, or a lossless type (.flac, .wav)";
      }
      return {};
    default:
      return {};
  }
}

bool IsLossless(FileType type) { return EntryOf(type).codec == 0; }

int SndfileFormat(FileType type, dsp::SampleFormat format) {
  const TypeEntry& e = EntryOf(type);
  // A lossy codec replaces the sample format, while FLAC with kS24 gives SF_FORMAT_FLAC |
  // SF_FORMAT_PCM_24. For kRaw the major part is 0, leaving the sample encoding alone.
  return e.major | (e.codec != 0 ? e.codec : Pcm(format));
}

}  // namespace iqtone::render
