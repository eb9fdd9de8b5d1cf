#pragma once
// Why libsndfile could not open a file, in this project's words rather than libsndfile's own
// texts ("System error : No such file or directory."). Header-only: the programs that read
// sound files link libsndfile themselves.

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "cli/commandline.h"

namespace iqtone::cli {

// The reason for "cannot read PATH: <reason>", from sf_error(nullptr) after a failed sf_open
// of path (or of a descriptor: path empty).
inline std::string soundFileOpenTrouble(int sfError, const std::string& path = {}) {
  // libsndfile takes a folder for a file of no known type.
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return "it is a folder";
  switch (sfError) {
    case SF_ERR_UNRECOGNISED_FORMAT:
      return "not a sound file (WAV, FLAC, AIFF, W64, CAF, OGG, MP3, ...)";
    case SF_ERR_MALFORMED_FILE:
      return "the file is damaged or cut short";
    case SF_ERR_UNSUPPORTED_ENCODING:
      return "its sample encoding is not one that can be read";
    default:
      break;
  }
  if (!path.empty()) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::string why = std::strerror(errno);
      if (!why.empty())
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return why;
    }
    ::close(fd);
  }
  return "the file cannot be read";
}

}  // namespace iqtone::cli
