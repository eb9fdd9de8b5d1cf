/*
 * Writes text and stereo WAV files by way of a temporary file, and reads stereo recordings into
 * memory. Both writers take a name from TemporaryBeside, fill and close that file, and let Finish
 * rename it over the target; on a failure they remove it and return a message. ReadRecording
 * reports through the error field of its result instead.
 */
#include "loopcal/files.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace iqtone::calibrate {

namespace {}  // namespace

// A fresh temporary file beside path; empty when none can be made.
std::string TemporaryBeside(const std::string& path) {
  // "out/tx.csv" gives the pattern "out/.tx.csv.XXXXXX". Staying in the same folder keeps both
  // names on one file system, which rename needs in order to replace the target in one step.
  const std::filesystem::path p(path);
  std::string pattern = (p.has_parent_path() ? p.parent_path() / ("." + p.filename().string())
                                             : std::filesystem::path("." + p.filename().string()))
                            .string() +
                        ".XXXXXX";
  // mkstemp replaces the six X in place, so pattern holds the real name afterwards.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return {};
  // mkstemp makes it private; the finished file gets the mode any new file would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  return pattern;
}

namespace {

std::string Finish(const std::string& temp, const std::string& path) {
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    // The reason is saved first, since remove may change errno.
    const std::string why = std::strerror(errno);
    std::remove(temp.c_str());
    return "Cannot write " + path + ": " + why;
  }
  return {};
}

}  // namespace

std::string WriteTextFile(const std::string& path, const std::string& text) {
  const std::string temp = TemporaryBeside(path);
  if (temp.empty()) return "Cannot write " + path + ": " + std::strerror(errno);
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The data is forced to disk before Finish renames the file, so the final name does not come to
  // stand for unwritten contents. ok comes last so that the flush is tried even after a short
  // write.
  ok = f != nullptr && std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0 && ok;
  const std::string why = std::strerror(errno);
  // fclose stands on the left so that the file is closed whatever ok already is.
  if (f != nullptr) ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::remove(temp.c_str());
    return "Cannot write " + path + ": " + why;
  }
  return Finish(temp, path);
}

std::string WriteWav(const std::string& path, const std::vector<double>& interleaved, int rate,
                     dsp::SampleFormat format) {
  const std::string temp = TemporaryBeside(path);
  if (temp.empty()) return "Cannot write " + path + ": " + std::strerror(errno);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  // Sixteen bits fit the plain WAV header; the wider and the float samples use the extensible one.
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
  SNDFILE* f = sf_open(temp.c_str(), SFM_WRITE, &info);
  if (f == nullptr) {
    std::remove(temp.c_str());
    return "Cannot write " + path + ": " + sf_strerror(nullptr);
  }
  // Makes libsndfile hold samples beyond full scale at the limit when it converts to integers,
  // where they could otherwise wrap round.
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // A frame is a left and a right sample, so 96000 values are 48000 frames.
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / 2);
  const bool ok = sf_writef_double(f, interleaved.data(), frames) == frames;
  const std::string why = sf_strerror(f);
  // sf_close is called first in the condition, so the handle is released after a failed write too.
  if (sf_close(f) != 0 || !ok) {
    std::remove(temp.c_str());
    return "Cannot write " + path + ": " + why;
  }
  return Finish(temp, path);
}

Recording ReadRecording(const std::string& path, double maxSeconds) {
  Recording r;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    r.error = "Cannot read " + path + ": " + sf_strerror(nullptr);
    return r;
  }
  // Channels and length are judged from the header, before memory is taken for the samples. A
  // refused file leaves rate at 0 and frames empty.
  if (info.channels != 2) {
    r.error = path + " has " + std::to_string(info.channels) + " channels; the loop's is stereo";
  } else if (static_cast<double>(info.frames) > maxSeconds * info.samplerate) {
    r.error = path + " is longer than " + std::to_string(static_cast<int>(maxSeconds)) + " s";
  } else {
    r.rate = info.samplerate;
    r.frames.resize(2 * static_cast<std::size_t>(info.frames));
    const sf_count_t got = sf_readf_double(f, r.frames.data(), info.frames);
    // Shrinks to the frames really read, as a file may hold fewer than its header says; a negative
    // count becomes an empty recording.
    r.frames.resize(2 * static_cast<std::size_t>(std::max<sf_count_t>(got, 0)));
  }
  sf_close(f);
  return r;
}

}  // namespace iqtone::calibrate
