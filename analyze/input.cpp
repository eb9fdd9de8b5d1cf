/*
 * Brings the selected stretch of a recording into a FrameStore, batch by batch, and checks that it
 * can be measured. ReadRecording resets the results and picks a path: raw frames through read(),
 * other input through libsndfile. Both paths drop what lies before the start point, by a seek
 * where that works and otherwise by reading past it, then pass whole frames to Keep. If the store
 * ended up counting frames instead of holding them, the open descriptor moves into a RereadFrames
 * object for the measurement; otherwise it is closed here, standard input excepted. Length is
 * checked on each path, NaN and infinite samples once at the end.
 */
#include "analyze/input.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "analyze/interrupt.h"
#include "analyze/progress.h"
#include "cli/commandline.h"
#include "cli/soundfilewords.h"
#include "measure/analyzer.h"

namespace iqtone::analyze {

namespace {

// Frames per batch; 16-bit stereo makes that a buffer of 65536 * 4 = 262144 bytes.
constexpr std::int64_t kReadFrames = 65536;

std::string Seconds(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", s);
  return b;
}

// A read from a pipe may end in the middle of a frame, so the loop stores whole frames and carries
// the remaining bytes over to the next read.
bool ReadRaw(const Options& o, measure::FrameStore& store, InputInfo& info, std::string& error,
             std::unique_ptr<measure::RereadFrames>* again) {
  const bool stdinput = o.input == "-";
  int fd = STDIN_FILENO;
  if (!stdinput) {
    fd = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot open " + o.input + ": " + cli::systemReason(errno);
      return false;
    }
  }
  const int bytesPerFrame = 2 * measure::BytesPerSample(o.format);
  // Counted in bytes but derived from whole frames, so reading starts on a frame boundary: 1.5 s
  // of 16-bit stereo at 48000 Hz is 72000 * 4 = 288000 bytes.
  std::int64_t skip = ToFrames(o.start, o.rate) * bytesPerFrame;
  const std::int64_t wanted = WantedFrames(o, o.rate);
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Taken before the first read, so that a change made while the stretch is being read can be
  // noticed as well.
  const measure::FileStamp stamp = measure::StampOf(fd);
  // If the seek does not work, skip keeps its value and the loop below drops those bytes. A seek
  // past the end succeeds; the first read then returns 0 and CheckLength reports the missing
  // frames.
  if (regular && skip > 0 && ::lseek(fd, skip, SEEK_SET) == skip) skip = 0;
  // Where the stretch starts in a file that can be read again, else -1.
  const std::int64_t offset =
      again != nullptr && stamp.size >= 0 && skip == 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
  // Must come before the first Append, since the store chooses between copying and counting while
  // the frames arrive.
  store.SetRereadable(offset >= 0);
  std::int64_t total = o.seconds ? wanted : 0;
  if (regular)
    total = std::min(wanted, std::max<std::int64_t>(0, (st.st_size - skip) / bytesPerFrame));

  InterruptToStop interrupt;
  ReadProgress progress(STDERR_FILENO, total, o.rate);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(kReadFrames * bytesPerFrame));
  std::size_t held = 0;  // bytes of a partial frame carried to the next read
  bool ok = true;
  while (static_cast<std::int64_t>(store.Frames()) < wanted) {
    // held is less than one frame here, so there is room to read and a result of 0 really means
    // the end of the input.
    const ssize_t n = ::read(fd, buffer.data() + held, buffer.size() - held);
    // Other signals can interrupt a read too; without the Ctrl-C flag the read is simply tried
    // again.
    if (n < 0 && errno == EINTR) {
      if (interrupt.Interrupted()) {
        info.interrupted = true;
        break;
      }
      continue;
    }
    if (n < 0) {
      error = "cannot read " + info.name + ": " + cli::systemReason(errno);
      ok = false;
      break;
    }
    // Bytes of an incomplete last frame are still in the buffer at this point and are left out.
    if (n == 0) break;
    std::size_t have = held + static_cast<std::size_t>(n);
    std::size_t from = 0;
    // While skip exceeds what was read, the whole batch is dropped and nothing is held, so the
    // count stays in step with the stream even when reads end within a frame.
    if (skip > 0) {
      const auto dropped = std::min<std::size_t>(have, static_cast<std::size_t>(skip));
      skip -= static_cast<std::int64_t>(dropped);
      from = dropped;
    }
    // With 4-byte frames, 10 bytes give 2 frames and leave 2 bytes to carry over.
    std::size_t frames = (have - from) / static_cast<std::size_t>(bytesPerFrame);
    // The loop condition keeps the stored count below wanted, so this subtraction cannot wrap
    // around.
    frames = std::min<std::size_t>(frames, static_cast<std::size_t>(wanted) - store.Frames());
    if (!Keep(store, buffer.data() + from, frames, o.format, o.swap, info, error)) {
      ok = false;
      break;
    }
    const std::size_t used = from + frames * static_cast<std::size_t>(bytesPerFrame);
    held = have - used;
    // Source and destination may overlap, which memcpy would not allow.
    std::memmove(buffer.data(), buffer.data() + used, held);
    progress.Update(static_cast<std::int64_t>(store.Frames()));
    // Catches a Ctrl-C that did not interrupt a read; the frames just stored stay in the
    // measurement.
    if (interrupt.Interrupted()) {
      info.interrupted = true;
      break;
    }
  }
  progress.Clear();
  // The reader takes over the open descriptor, and !stdinput tells it whether that is a file
  // opened here. In the other cases nothing will read the descriptor again.
  if (ok && store.Counted()) {
    *again = std::make_unique<measure::RereadFrames>(
        std::make_unique<measure::RawFileReader>(fd, !stdinput, offset, o.format), fd, stamp,
        store.Frames(), store.Stats(), o.swap);
  } else if (!stdinput) {
    ::close(fd);
  }
  if (!ok) return false;
  info.capped = !o.seconds && static_cast<std::int64_t>(store.Frames()) >= wanted;
  return CheckLength(store.Frames(), info, error);
}

// Cuts libsndfile's long name at the first space, so "WAV (Microsoft)" becomes "WAV"; a name
// without a space stays whole.
std::string MajorFormatName(int format) {
  SF_FORMAT_INFO fi{};
  fi.format = format & SF_FORMAT_TYPEMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name != nullptr) {
    std::string name = fi.name;
    return name.substr(0, name.find(' '));
  }
  return "sound file";
}

// The file's layout into info, or why it cannot be measured.
bool DescribeSoundFile(const SF_INFO& sfinfo, InputInfo& info, std::string& error) {
  info.container = MajorFormatName(sfinfo.format);
  if (sfinfo.channels != 2) {
    error = info.name + " has " + cli::counted(sfinfo.channels, "channel", "channels") +
            "; an I/Q recording has two (left = sines, right = cosines)";
    return false;
  }
  // Checked before info.rate is set, because times and frame counts are later worked out from that
  // rate.
  if (sfinfo.samplerate < measure::kMinRate || sfinfo.samplerate > measure::kMaxRate) {
    error = info.name + " runs at " + std::to_string(sfinfo.samplerate) +
            " Hz; the rates measured are 8000 to 384000";
    return false;
  }
  info.rate = sfinfo.samplerate;
  // PCM keeps its full width: 8-bit samples widen to 16 without loss, and 24 and 32 bits keep
  // their size.
  switch (sfinfo.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
      info.format = measure::SampleFormat::kS16;
      break;
    case SF_FORMAT_PCM_24:
      info.format = measure::SampleFormat::kS24;
      break;
    case SF_FORMAT_PCM_32:
      info.format = measure::SampleFormat::kS32;
      break;
    default:  // floating point and the compressed encodings
      info.format = measure::SampleFormat::kF32;
      break;
  }
  return true;
}

// Up to want frames from the file into bytes, in the stream's own format; returns the frames
// read (ints holds 24-bit samples on their way).
sf_count_t ReadFrames(SNDFILE* file, measure::SampleFormat format, sf_count_t want,
                      std::uint8_t* bytes, std::vector<std::int32_t>& ints) {
  sf_count_t got = 0;
  switch (format) {
    case measure::SampleFormat::kS16:
      got = sf_readf_short(file, reinterpret_cast<short*>(bytes), want);
      break;
    case measure::SampleFormat::kS24:
      ints.resize(static_cast<std::size_t>(want * 2));
      got = sf_readf_int(file, ints.data(), want);
      // libsndfile hands 24-bit samples left-justified in 32 bits; pack them as they came.
      for (sf_count_t i = 0; i < got * 2; ++i) {
        // The unsigned shift drops the empty low byte: 0x12345600 becomes 0x123456, stored low
        // byte first as 56 34 12. Negative samples keep their sign bit in the third byte.
        const auto v = static_cast<std::uint32_t>(ints[static_cast<std::size_t>(i)]) >> 8;
        bytes[static_cast<std::size_t>(3 * i)] = static_cast<std::uint8_t>(v);
        bytes[static_cast<std::size_t>(3 * i + 1)] = static_cast<std::uint8_t>(v >> 8);
        bytes[static_cast<std::size_t>(3 * i + 2)] = static_cast<std::uint8_t>(v >> 16);
      }
      break;
    case measure::SampleFormat::kS32:
      got = sf_readf_int(file, reinterpret_cast<int*>(bytes), want);
      break;
    case measure::SampleFormat::kF32:
      // For sources that are not floating point, libsndfile scales the samples to the range -1 to
      // 1 by default.
      got = sf_readf_float(file, reinterpret_cast<float*>(bytes), want);
      break;
  }
  return got;
}

// Encodings whose every frame decodes alone, the same wherever reading starts: a file in one of
// them is read again rather than copied. Lossy ones (Vorbis, Opus, MPEG) start a seek with a
// decoder that has not yet seen the frames before it, and adaptive ones (ADPCM) carry their
// state from block to block, so they keep the temporary file. So does FLAC: a sound one seeks to
// the exact frame, but in a damaged one a seek lands elsewhere than the first reading went, and
// the second reading would not be the first.
bool DecodesAnywhere(int format) {
  // Has to precede the switch: a FLAC file carries a PCM subtype such as SF_FORMAT_PCM_16, which
  // the switch would accept.
  if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC) return false;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return true;
    default:
      return false;
  }
}

// A sound file read again through libsndfile, from the stretch's first frame on.
class SoundFileReader final : public measure::FrameReader {
 public:
  // The first reading has moved the file position, so at_ starts at -1, which matches no frame and
  // forces a seek on the first Fetch.
  SoundFileReader(SNDFILE* file, int fd, std::int64_t start, measure::SampleFormat format)
      : file_(file), fd_(fd), start_(start), at_(-1), format_(format) {}
  ~SoundFileReader() override {
    // libsndfile was opened without ownership of the descriptor, so the two are closed separately,
    // the SNDFILE first while its descriptor is still open.
    sf_close(file_);
    if (fd_ != STDIN_FILENO) ::close(fd_);
  }
  SoundFileReader(const SoundFileReader&) = delete;
  SoundFileReader& operator=(const SoundFileReader&) = delete;
  measure::SampleFormat Format() const override { return format_; }
  // first counts from the start of the stretch: with start_ at 48000, frame 100 is frame 48100 of
  // the file. A result below count means the file ended or could not be read.
  std::size_t Fetch(std::size_t first, std::size_t count, std::uint8_t* bytes) override {
    const std::int64_t frame = start_ + static_cast<std::int64_t>(first);
    // The analysis reads mostly on from where it stopped: no seek then (a FLAC seek decodes).
    if (frame != at_ && sf_seek(file_, frame, SEEK_SET) != frame) {
      // After a failed seek the position is unknown, so the next call has to seek again.
      at_ = -1;
      return 0;
    }
    const sf_count_t got = std::max<sf_count_t>(
        0, ReadFrames(file_, format_, static_cast<sf_count_t>(count), bytes, ints_));
    at_ = frame + got;
    return static_cast<std::size_t>(got);
  }

 private:
  SNDFILE* file_;
  int fd_;
  std::int64_t start_;
  std::int64_t at_;
  measure::SampleFormat format_;
  std::vector<std::int32_t> ints_;
};

bool ReadSoundFile(const Options& o, measure::FrameStore& store, InputInfo& info,
                   std::string& error, std::unique_ptr<measure::RereadFrames>* again) {
  SF_INFO sfinfo{};
  int fd = STDIN_FILENO;
  if (o.input != "-") {
    fd = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot open " + o.input + ": " + cli::systemReason(errno);
      return false;
    }
  }
  const measure::FileStamp stamp = measure::StampOf(fd);
  // Cleans up on each early return. The interrupt guard below is declared later and thus destroyed
  // first, so Ctrl-C has its previous handling back before the descriptor closes.
  struct Closer {
    int fd;
    SNDFILE* file = nullptr;
    bool handedOn = false;
    ~Closer() {
      if (handedOn) return;
      if (file != nullptr) sf_close(file);
      if (fd != STDIN_FILENO) ::close(fd);
    }
  } closer{fd};
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &sfinfo, SF_FALSE);
  closer.file = file;
  if (file == nullptr) {
    // A failed open leaves no handle to ask; a null one yields the library's own last error.
    error = "cannot read " + info.name + ": " + cli::soundFileOpenTrouble(sf_error(nullptr));
    return false;
  }
  if (!DescribeSoundFile(sfinfo, info, error)) return false;
  info.startFrame = ToFrames(o.start, info.rate);
  std::int64_t skip = info.startFrame;
  if (skip > 0 && sfinfo.seekable) {
    // A start at or past the end leaves nothing to measure: in a file of 480000 frames, a skip of
    // 480000 already lands here. The zero count leads to the CheckLength error below.
    if (skip >= sfinfo.frames) {
      skip = 0;
      sfinfo.frames = 0;  // nothing left to read
    } else if (sf_seek(file, skip, SEEK_SET) == skip) {
      skip = 0;
    }
  }
  const std::int64_t wanted = WantedFrames(o, info.rate);
  const std::int64_t total =
      sfinfo.seekable ? std::min(wanted, std::max<std::int64_t>(0, sfinfo.frames - info.startFrame))
                      : (o.seconds ? wanted : 0);
  if (sfinfo.seekable && sfinfo.frames == 0) return CheckLength(0, info, error);
  store.SetRereadable(again != nullptr && sfinfo.seekable && stamp.size >= 0 && skip == 0 &&
                      DecodesAnywhere(sfinfo.format));

  // A stream (parec --file-format=wav) stops at Ctrl-C like raw input: its descriptor then
  // reads as ended.
  std::optional<InterruptToStop> interrupt;
  // Seekable files get no guard, so Ctrl-C keeps its usual effect while they are read.
  if (!sfinfo.seekable) interrupt.emplace(fd);
  ReadProgress progress(STDERR_FILENO, total, info.rate);
  const int bps = measure::BytesPerSample(info.format);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kReadFrames * 2 * bps));
  std::vector<std::int32_t> ints;
  bool kept = true;
  while (static_cast<std::int64_t>(store.Frames()) < wanted) {
    // A batch never crosses the start point, so it is either dropped or kept whole: a skip of
    // 100000 frames is read as 65536 and then 34464.
    const std::int64_t want =
        std::min(kReadFrames, skip > 0 ? skip : wanted - static_cast<std::int64_t>(store.Frames()));
    const sf_count_t got = ReadFrames(file, info.format, want, bytes.data(), ints);
    if (got > 0 && skip > 0) {
      skip -= got;
    } else if (got > 0) {
      if (!Keep(store, bytes.data(), static_cast<std::size_t>(got), info.format, o.swap, info,
                error)) {
        kept = false;
        break;
      }
      progress.Update(static_cast<std::int64_t>(store.Frames()));
    }
    // Comes before the end test: after Ctrl-C the stream reads as ended, and leaving on got <= 0
    // first would lose the interrupted mark.
    if (interrupt && interrupt->Interrupted()) {
      info.interrupted = true;
      break;
    }
    if (got <= 0) break;
  }
  progress.Clear();
  if (!kept) return false;
  // A short read can mean the end or a failure, and sf_error tells them apart. After an
  // interruption it is not consulted, because the stream was cut off on purpose.
  if (!info.interrupted && sf_error(file) != SF_ERR_NO_ERROR) {
    error = "cannot read " + info.name + ": " + cli::soundFileOpenTrouble(sf_error(file));
    return false;
  }
  info.capped = !o.seconds && static_cast<std::int64_t>(store.Frames()) >= wanted;
  if (store.Counted()) {
    *again = std::make_unique<measure::RereadFrames>(
        std::make_unique<SoundFileReader>(file, fd, info.startFrame, info.format), fd, stamp,
        store.Frames(), store.Stats(), o.swap);
    // From here the SoundFileReader closes both the file and the descriptor; without this flag
    // they would be closed twice.
    closer.handedOn = true;
  }
  return CheckLength(store.Frames(), info, error);
}

}  // namespace

std::int64_t ToFrames(double seconds, std::int32_t rate) {
  // Rounds to the nearest frame: 0.0001 s at 48000 Hz is 4.8 and gives 5, where a plain cast would
  // give 4.
  return static_cast<std::int64_t>(std::llround(seconds * rate));
}

std::int64_t WantedFrames(const Options& o, std::int32_t rate) {
  return ToFrames(o.seconds.value_or(kMaxSeconds), rate);
}

// The error names the start point in seconds, which needs info.startFrame and info.rate set
// beforehand: 72000 at 48000 Hz reads as 1.500.
bool CheckLength(std::size_t frames, const InputInfo& info, std::string& error) {
  if (frames >= measure::kMinFrames) return true;
  error = info.name + " gives " + std::to_string(frames) + " frames from " +
          Seconds(static_cast<double>(info.startFrame) / info.rate) + " s; at least " +
          std::to_string(measure::kMinFrames) + " are needed to measure";
  return false;
}

// firstBroken counts from the start of the stretch, so the start point is added to give a time in
// the recording: 1 s plus frame 24000 at 48000 Hz reads as 1.500.
bool CheckFinite(const measure::SampleStats& stats, const InputInfo& info, std::string& error) {
  if (stats.broken == 0) return true;
  error = info.name + " holds NaN samples (or infinities; " + std::to_string(stats.broken) +
          " frames, the first at " +
          Seconds(static_cast<double>(info.startFrame) / info.rate +
                  static_cast<double>(stats.firstBroken) / info.rate) +
          " s): no level can be measured from them; check what wrote the file";
  return false;
}

bool Keep(measure::FrameStore& store, const std::uint8_t* bytes, std::size_t frames,
          measure::SampleFormat format, bool swap, const InputInfo& info, std::string& error) {
  if (store.Append(bytes, frames, format, swap)) return true;
  // A full disk or an exhausted quota calls for freeing room; other failures get the advice to
  // choose a writable folder.
  const bool full = store.ErrorNumber() == ENOSPC || store.ErrorNumber() == EDQUOT;
  error = "cannot hold " + info.name + " for measuring: " + store.Error() + ": " +
          cli::systemReason(store.ErrorNumber()) +
          (full ? "; free room there, set TMPDIR to a folder with room"
                : "; set TMPDIR to a folder this user can write to") +
          ", or measure less with --seconds";
  return false;
}

bool ReadRecording(const Options& o, measure::FrameStore& store, InputInfo& info,
                   std::string& error, std::unique_ptr<measure::RereadFrames>* again) {
  // Clears what an earlier call left in the caller's objects, including a reader that may still
  // hold a file open.
  store.Clear();
  store.SetRereadable(false);
  if (again != nullptr) again->reset();
  info = InputInfo{};
  // Set before either path runs, since their error messages name the input.
  info.name = o.input == "-" ? "standard input" : o.input;
  bool ok = false;
  if (o.raw) {
    info.container = "raw";
    info.rate = o.rate;
    info.format = o.format;
    // Raw input has its rate from the options; a sound file's start frame has to wait until its
    // header has been read.
    info.startFrame = ToFrames(o.start, o.rate);
    ok = ReadRaw(o, store, info, error, again);
  } else {
    ok = ReadSoundFile(o, store, info, error, again);
  }
  return ok && CheckFinite(store.Stats(), info, error);
}

}  // namespace iqtone::analyze
