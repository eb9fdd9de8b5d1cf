/*
 * Opens a stereo sound file or a raw byte stream and hands it out as interleaved floats. Open must
 * succeed before Read is called: it settles the descriptor, the format and, where it can be known,
 * the length that Read later checks against. Read then either lets libsndfile decode or goes
 * through ReadRaw, which gathers bytes from the descriptor and converts them with Decode. Both
 * ways share the running frame count, while the raw one also keeps leftover bytes between calls.
 */
#include "correct/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/commandline.h"
#include "cli/soundfilewords.h"
#include "measure/iq_block.h"

namespace iqtone::correct {

namespace {

// The mask drops the container and byte-order bits, leaving only the encoding. Eight-bit files go
// to the narrowest format there is here, which holds their values without loss.
dsp::SampleFormat NearestFormat(int sndfileFormat) {
  switch (sndfileFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
      return dsp::SampleFormat::kS16;
    case SF_FORMAT_PCM_24:
      return dsp::SampleFormat::kS24;
    case SF_FORMAT_PCM_32:
      return dsp::SampleFormat::kS32;
    default:  // floating point and the compressed encodings
      return dsp::SampleFormat::kF32;
  }
}

// One little-endian sample of a raw stream, full scale 1.
float Decode(const std::uint8_t* p, dsp::SampleFormat f) {
  switch (f) {
    case dsp::SampleFormat::kS16:
      return static_cast<float>(static_cast<std::int16_t>(p[0] | p[1] << 8)) / 32768.0f;
    case dsp::SampleFormat::kS24: {
      // The three bytes fill the top of the word, so the sample's sign bit becomes the word's own
      // and the 32-bit divisor fits: bytes 00 00 40 give 0x40000000, which is 0.5.
      const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) << 8 |
                                               static_cast<std::uint32_t>(p[1]) << 16 |
                                               static_cast<std::uint32_t>(p[2]) << 24);
      return static_cast<float>(v / 2147483648.0);
    }
    case dsp::SampleFormat::kS32: {
      std::int32_t v;
      // Copied rather than cast, since p need not be aligned for a 32-bit type.
      std::memcpy(&v, p, 4);
      return static_cast<float>(v / 2147483648.0);
    }
    case dsp::SampleFormat::kF32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
  return 0.0f;
}

// libsndfile reads a file cut short as if it were whole, saying so only in its log: the chunk of
// samples (WAV's "data", AIFF's "SSND") is logged with the size its header gives and what the
// file holds ("data : 864000 (should be 499920)"). An error text when that is so, else empty.
std::string CutShort(SNDFILE* file) {
  std::string log(16384, '\0');
  sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
  std::size_t at = 0;
  while (at < log.size() && log[at] != '\0') {
    std::size_t end = log.find('\n', at);
    // The last line may lack a newline; it then ends at the first zero of the zero-filled buffer.
    if (end == std::string::npos) end = log.find('\0', at);
    const std::string line = log.substr(at, end - at);
    at = end == std::string::npos ? log.size() : end + 1;
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    char chunk[8] = {};
    long long declared = 0, held = 0;
    // All three conversions must succeed, so a chunk line without "should be" is passed over. The
    // width 7 leaves room in chunk for the terminating zero.
    if (std::sscanf(line.c_str() + first, "%7s : %lld (should be %lld)", chunk, &declared, &held) ==
            3 &&
        (std::strcmp(chunk, "data") == 0 || std::strcmp(chunk, "SSND") == 0) && held < declared) {
      return "it ends early: its header announces " + std::to_string(declared) +
             " bytes of samples and the file holds " + std::to_string(held) +
             "; give the whole file";
    }
  }
  return {};
}

}  // namespace

std::string Lower(std::string s) {
  // Only the first letter changes. The cast matters because tolower is undefined for negative char
  // values other than EOF.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Input::~Input() {
  // The handle goes first because it still uses the descriptor. It was opened with SF_FALSE, so
  // sf_close leaves the descriptor open, and it is closed here only if Open opened it; standard
  // input stays open.
  if (file_ != nullptr) sf_close(file_);
  if (ownFd_) ::close(fd_);
}

bool Input::Open(const Options& o, std::string& error) {
  info_.name = o.input == "-" ? "standard input" : o.input;
  fd_ = STDIN_FILENO;
  if (o.input != "-") {
    fd_ = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error = cli::systemReason(errno) + "; check its name and that it may be read";
      return false;
    }
    ownFd_ = true;
    // A folder opens like a file and reads as nothing at all.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      error = "it is a folder; give a sound file";
      return false;
    }
  }
  if (o.raw) {
    info_.raw = true;
    info_.rate = o.rate;
    info_.format = o.format;
    return true;
  }
  SF_INFO sfinfo{};
  file_ = sf_open_fd(fd_, SFM_READ, &sfinfo, SF_FALSE);
  if (file_ == nullptr) {
    // There is no handle after a failed open, so the reason is asked for with a null one.
    error = cli::soundFileOpenTrouble(sf_error(nullptr)) +
            "; for raw frames give --raw --rate R --format F";
    return false;
  }
  if (sfinfo.channels != 2) {
    error = "it has " + cli::counted(sfinfo.channels, "channel", "channels") +
            " and an I/Q stream has two (left = sines, right = cosines); give a stereo file";
    return false;
  }
  if (sfinfo.samplerate < measure::kMinRate || sfinfo.samplerate > measure::kMaxRate) {
    error = "it runs at " + std::to_string(sfinfo.samplerate) +
            " Hz, outside the rates of 8000 to 384000 Hz; resample it";
    return false;
  }
  if (const std::string cut = CutShort(file_); !cut.empty()) {
    error = cut;
    return false;
  }
  info_.rate = sfinfo.samplerate;
  info_.sndfileFormat = sfinfo.format;
  info_.format = NearestFormat(sfinfo.format);
  info_.frames = sfinfo.seekable ? sfinfo.frames : -1;
  // Through a pipe the header's length is all there is to go by, unless it is one of the
  // stand-ins for "until the end" that streaming writers put there (0, or about 2 or 4 GiB).
  const auto bytes = static_cast<double>(sfinfo.frames) * 2 * dsp::BytesPerSample(info_.format);
  // Computed as a double, so a huge frame count cannot overflow. At 4 bytes a frame, lengths below
  // 532676608 frames are believed; from there on the length stays -1 and Read skips its check for
  // an early end.
  if (!sfinfo.seekable && sfinfo.frames > 0 && bytes < 0x7F000000) info_.frames = sfinfo.frames;
  // Samples from the integer encodings come as value / 2^(bits - 1), exactly.
  sf_command(file_, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  return true;
}

long Input::ReadRaw(float* out, std::size_t frames, std::string& error) {
  const std::size_t bps = static_cast<std::size_t>(dsp::BytesPerSample(info_.format));
  const std::size_t frameBytes = 2 * bps;
  // Resizing keeps the carried bytes at the front. They are always fewer than one frame, so the
  // extra frame leaves room for them even when frames is 0.
  bytes_.resize(frames * frameBytes + frameBytes);
  std::size_t have = held_;
  // A pipe may deliver less than asked, so reading goes on until the request is filled or the
  // stream ends. Bytes are therefore left over only at the end.
  while (have < frames * frameBytes) {
    const ssize_t n = ::read(fd_, bytes_.data() + have, frames * frameBytes - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = cli::systemReason(errno) + "; give a stream that can be read to its end";
      return -1;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  const std::size_t whole = have / frameBytes;
  held_ = have - whole * frameBytes;
  // With 4-byte frames, 10 final bytes give 2 whole frames and 2 bytes held; the next call reads
  // nothing more and reports those 2 here.
  if (whole == 0 && held_ > 0) {
    error = "it ends inside a frame (" + std::to_string(held_) + " bytes left over; a frame is " +
            std::to_string(frameBytes) + "); check --format, or give the whole stream";
    return -1;
  }
  for (std::size_t i = 0; i < 2 * whole; ++i)
    out[i] = Decode(bytes_.data() + i * bps, info_.format);
  // Must follow the decoding, as it overwrites the start of the buffer.
  std::memmove(bytes_.data(), bytes_.data() + whole * frameBytes, held_);
  return static_cast<long>(whole);
}

long Input::Read(float* out, std::size_t frames, std::string& error) {
  long n = 0;
  if (info_.raw) {
    n = ReadRaw(out, frames, error);
  } else {
    n = static_cast<long>(sf_readf_float(file_, out, static_cast<sf_count_t>(frames)));
    // Checked even when frames came back: they are not handed on, but count towards the position
    // in the message.
    if (sf_error(file_) != SF_ERR_NO_ERROR) {
      error = "it cannot be decoded past frame " + std::to_string(got_ + n) +
              " (it is damaged or cut short); give the whole file";
      return -1;
    }
    // A short last block is returned normally; the missing rest shows only at the following call,
    // which gets 0 frames.
    if (n == 0 && info_.frames >= 0 && got_ < info_.frames) {
      error = "it ends after " + std::to_string(got_) + " of the " + std::to_string(info_.frames) +
              " frames its header announces; give the whole file";
      return -1;
    }
  }
  if (n > 0) got_ += n;
  return n;
}

}  // namespace iqtone::correct
