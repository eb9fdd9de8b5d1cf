#include "loopcal/files.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli/commandline.h"
#include "cli/soundfilewords.h"

namespace iqtone::calibrate {

namespace {

// libsndfile's virtual I/O over a growing string.
struct MemoryFile {
  std::string bytes;
  sf_count_t pos = 0;
};

sf_count_t MemoryLength(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}

sf_count_t MemorySeek(sf_count_t offset, int whence, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const sf_count_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? MemoryLength(user) : 0;
  if (base + offset < 0) return -1;
  m->pos = base + offset;
  return m->pos;
}

sf_count_t MemoryRead(void* out, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const sf_count_t left = std::max<sf_count_t>(0, MemoryLength(user) - m->pos);
  const sf_count_t n = std::min(count, left);
  if (n > 0) std::memcpy(out, m->bytes.data() + m->pos, static_cast<std::size_t>(n));
  m->pos += n;
  return n;
}

sf_count_t MemoryWrite(const void* in, sf_count_t count, void* user) {
  auto* m = static_cast<MemoryFile*>(user);
  const auto end = static_cast<std::size_t>(m->pos + count);
  if (end > m->bytes.size()) m->bytes.resize(end);
  std::memcpy(m->bytes.data() + m->pos, in, static_cast<std::size_t>(count));
  m->pos += count;
  return count;
}

sf_count_t MemoryTell(void* user) { return static_cast<MemoryFile*>(user)->pos; }

}  // namespace

std::string EncodeWav(const std::vector<double>& interleaved, int rate, dsp::SampleFormat format,
                      std::string& error) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  switch (format) {
    case dsp::SampleFormat::kS16:
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
      break;
    case dsp::SampleFormat::kS24:
      info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
      break;
    case dsp::SampleFormat::kS32:
      info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_32;
      break;
    case dsp::SampleFormat::kF32:
      info.format = SF_FORMAT_WAVEX | SF_FORMAT_FLOAT;
      break;
  }
  SF_VIRTUAL_IO io{MemoryLength, MemorySeek, MemoryRead, MemoryWrite, MemoryTell};
  MemoryFile memory;
  SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &memory);
  if (f == nullptr) {
    error = std::string("cannot make the stimulus file: ") + sf_strerror(nullptr);
    return {};
  }
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / 2);
  const bool ok = sf_writef_double(f, interleaved.data(), frames) == frames;
  const std::string why = sf_strerror(f);
  if (sf_close(f) != 0 || !ok) {
    error = "cannot make the stimulus file: " + why;
    return {};
  }
  return std::move(memory.bytes);
}

Recording ReadRecording(const std::string& path, double maxSeconds) {
  Recording r;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    r.error = "cannot read " + path + ": " + cli::soundFileOpenTrouble(sf_error(nullptr), path);
    return r;
  }
  if (info.channels != 2) {
    r.error = path + " has " + cli::counted(info.channels, "channel", "channels") +
              "; the loop's recording is stereo";
  } else if (static_cast<double>(info.frames) > maxSeconds * info.samplerate) {
    r.error = path + " is longer than " + std::to_string(static_cast<int>(maxSeconds)) + " s";
  } else {
    r.rate = info.samplerate;
    r.frames.resize(2 * static_cast<std::size_t>(info.frames));
    const sf_count_t got = sf_readf_double(f, r.frames.data(), info.frames);
    r.frames.resize(2 * static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
  }
  sf_close(f);
  return r;
}

}  // namespace iqtone::calibrate
