/*
 * Writes corrected frames through fileio::Output, either as bare samples or as a sound file made
 * by libsndfile. OpenSink picks the class; Write may then be called repeatedly, and Prepare once
 * at the end. For a sound file, Write hands samples to libsndfile, which calls back into Seek and
 * WriteBytes, and these bring the bytes to the Output. Integer samples of both kinds pass through
 * Quantize, which counts the clipped ones. The format functions near the end find a combination of
 * file type and encoding that libsndfile accepts.
 */
#include "correct/sink.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "fileio/output.h"

namespace iqtone::correct {

namespace {

// Bits of an integer encoding, 0 for the others (floating point, compressed).
int IntegerBits(int sndfileFormat) {
  switch (sndfileFormat & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    case SF_FORMAT_PCM_32:
      return 32;
    default:
      return 0;
  }
}

// The sample rounded to the nearest code of a bits-wide integer, held at its limits; the code
// as a left-justified 32-bit value.
std::int32_t Quantize(float v, int bits, std::uint64_t& clipped) {
  // For 16 bits scale is 32768: 0.5 becomes code 16384 and is returned as 16384 * 65536 =
  // 1073741824. -1 gives -32768 and fits, while 1 gives 32768, one above the top code, so it is
  // held at 32767 and counted.
  const auto scale = static_cast<double>(std::int64_t{1} << (bits - 1));
  // To the nearest integer, ties to even, by the sum with 1.5 2^52 (exact below 2^51): what
  // nearbyint does, without its call for every sample.
  constexpr double kRound = 6755399441055744.0;
  double q = (static_cast<double>(v) * scale + kRound) - kRound;
  // The limits are tested after rounding, so a sample that rounds to the top code is not counted.
  // NaN fails both comparisons and needs its own test; it becomes 0, since converting it to an
  // integer would be undefined.
  if (q > scale - 1 || q < -scale || std::isnan(q)) {
    ++clipped;
    q = std::isnan(q) ? 0.0 : std::clamp(q, -scale, scale - 1);
  }
  return static_cast<std::int32_t>(static_cast<std::int64_t>(q) * (std::int64_t{1} << (32 - bits)));
}

class RawSink : public Sink {
 public:
  RawSink(dsp::SampleFormat f) : format_(f) {}
  bool Open(const std::string& target, std::string& error) { return out_.Open(target, error); }
  bool Write(const float* frames, std::size_t count, std::string& error) override {
    const std::size_t bps = static_cast<std::size_t>(dsp::BytesPerSample(format_));
    bytes_.resize(2 * count * bps);
    for (std::size_t i = 0; i < 2 * count; ++i) Encode(frames[i], bytes_.data() + i * bps);
    return out_.Write(bytes_.data(), bytes_.size(), error) == fileio::WriteResult::kOk;
  }
  bool Prepare(std::string& error) override { return out_.Prepare(error); }

 private:
  void Encode(float v, std::uint8_t* p) {
    // Floats keep their bits, beyond full scale too: nothing is held or counted.
    if (format_ == dsp::SampleFormat::kF32) {
      std::memcpy(p, &v, 4);
      return;
    }
    const int bits = format_ == dsp::SampleFormat::kS16   ? 16
                     : format_ == dsp::SampleFormat::kS24 ? 24
                                                          : 32;
    const auto code = static_cast<std::uint32_t>(Quantize(v, bits, clipped_));
    // The code sits in the top bits, so the shifts begin at its lowest byte: 16 and 24 for 16
    // bits; 8, 16 and 24 for 24 bits.
    for (int b = 0; b < bits / 8; ++b)
      p[b] = static_cast<std::uint8_t>(code >> (32 - bits + 8 * b));
  }
  dsp::SampleFormat format_;
  std::vector<std::uint8_t> bytes_;
};

// libsndfile's virtual I/O onto an Output: the file grows at its end, and the header written at
// the close goes back over its first bytes.
class SoundFileSink : public Sink {
 public:
  ~SoundFileSink() override {
    if (file_ == nullptr) return;
    abandoned_ = true;  // libsndfile's last header goes nowhere
    sf_close(file_);
  }

  bool Open(const std::string& target, const SinkFormat& f, std::string& error) {
    if (!out_.Open(target, error)) return false;
    if (!out_.CanRewrite()) {
      error = "a sound file gets its sizes written at its end, and " + target +
              " cannot be written twice";
      return false;
    }
    SF_INFO info{};
    info.samplerate = f.rate;
    info.channels = 2;
    info.format = f.sndfileFormat;
    bits_ = IntegerBits(f.sndfileFormat);
    // The callbacks find the sink through the user pointer, which is this, so the object must not
    // move while file_ is open.
    static SF_VIRTUAL_IO io{Length, Seek, Read, WriteBytes, Tell};
    file_ = sf_open_virtual(&io, SFM_WRITE, &info, this);
    if (file_ == nullptr) {
      error =
          ioError_.empty() ? "this type of file cannot be written with these samples" : ioError_;
      return false;
    }
    // A compressed encoding takes floats; held at full scale like the integers.
    if (bits_ == 0) {
      // Float and double files can hold values beyond full scale, so for them nothing is clipped
      // or counted.
      const int subtype = f.sndfileFormat & SF_FORMAT_SUBMASK;
      if (subtype != SF_FORMAT_FLOAT && subtype != SF_FORMAT_DOUBLE)
        sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
      clipsFloats_ = subtype != SF_FORMAT_FLOAT && subtype != SF_FORMAT_DOUBLE;
    }
    return true;
  }

  bool Write(const float* frames, std::size_t count, std::string& error) override {
    const auto n = static_cast<sf_count_t>(count);
    bool ok = false;
    if (bits_ > 0) {
      ints_.resize(2 * count);
      for (std::size_t i = 0; i < 2 * count; ++i) ints_[i] = Quantize(frames[i], bits_, clipped_);
      // sf_writef_int takes the whole 32-bit range as full scale whatever the file's width, which
      // is why Quantize left-justifies its codes. It returns frames, not samples.
      ok = sf_writef_int(file_, ints_.data(), n) == n;
    } else {
      if (clipsFloats_) {
        // Only the count is made here; libsndfile does the clipping. A sample of exactly 1 is not
        // counted, unlike in Quantize.
        for (std::size_t i = 0; i < 2 * count; ++i) clipped_ += std::fabs(frames[i]) > 1.0f;
      }
      ok = sf_writef_float(file_, frames, n) == n;
    }
    if (!ok)
      error = ioError_.empty() ? "the samples cannot be encoded in this type of file" : ioError_;
    return ok;
  }

  bool Prepare(std::string& error) override {
    SNDFILE* f = file_;
    // Cleared before the close so that the destructor does not close it again. sf_close writes the
    // last header through WriteBytes, so it has to come before out_.Prepare.
    file_ = nullptr;
    const int rc = sf_close(f);
    if (!ioError_.empty()) {
      error = ioError_;
      return false;
    }
    if (rc != 0) {
      error = "the file's sizes cannot be written at its end";
      return false;
    }
    return out_.Prepare(error);
  }

 private:
  static SoundFileSink& Of(void* user) { return *static_cast<SoundFileSink*>(user); }
  static sf_count_t Length(void* user) { return Of(user).end_; }
  static sf_count_t Tell(void* user) { return Of(user).pos_; }
  static sf_count_t Read(void*, sf_count_t, void*) { return 0; }
  static sf_count_t Seek(sf_count_t offset, int whence, void* user) {
    SoundFileSink& s = Of(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s.pos_ : s.end_;
    if (base + offset < 0) return -1;
    s.pos_ = base + offset;
    return s.pos_;
  }
  // Splits the bytes at the end of the file: what lies before end_ is overwritten, the rest
  // appended. With end_ 1000 and pos_ 996, 10 bytes become 4 through WriteAt and 6 through Write,
  // and pos_ and end_ are both 1006 afterwards. A count below the one asked for tells libsndfile
  // of a failure.
  static sf_count_t WriteBytes(const void* data, sf_count_t count, void* user) {
    SoundFileSink& s = Of(user);
    if (count <= 0) return 0;
    // Claims success so that sf_close can finish while nothing reaches out_.
    if (s.abandoned_) return count;
    const auto* p = static_cast<const char*>(data);
    sf_count_t done = 0;
    if (s.pos_ < s.end_) {
      const sf_count_t over = std::min(count, s.end_ - s.pos_);
      if (!s.out_.WriteAt(static_cast<std::uint64_t>(s.pos_), p, static_cast<std::size_t>(over),
                          s.ioError_))
        return 0;
      done = over;
    }
    if (done < count) {
      if (s.pos_ + done != s.end_) return done;  // a gap: never asked for
      if (s.out_.Write(p + done, static_cast<std::size_t>(count - done), s.ioError_) !=
          fileio::WriteResult::kOk)
        return done;
      s.end_ += count - done;
      done = count;
    }
    s.pos_ += done;
    return done;
  }

  SNDFILE* file_ = nullptr;
  int bits_ = 0;
  bool clipsFloats_ = false;
  bool abandoned_ = false;
  sf_count_t pos_ = 0, end_ = 0;
  std::string ioError_;
  std::vector<std::int32_t> ints_;
};

}  // namespace

int WithSampleFormat(int sndfileFormat, dsp::SampleFormat f) {
  const int subtype = f == dsp::SampleFormat::kS16   ? SF_FORMAT_PCM_16
                      : f == dsp::SampleFormat::kS24 ? SF_FORMAT_PCM_24
                      : f == dsp::SampleFormat::kS32 ? SF_FORMAT_PCM_32
                                                     : SF_FORMAT_FLOAT;
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  // Only the type bits are kept, so the old encoding and any byte-order flag are dropped. The rate
  // and channels above serve sf_format_check alone.
  info.format = (sndfileFormat & SF_FORMAT_TYPEMASK) | subtype;
  return sf_format_check(&info) ? info.format : 0;
}

int TypeForName(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  // A slash after the last dot means that the dot belongs to a directory: day.1/rec has no
  // extension.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return 0;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "oga" || ext == "opus") ext = "ogg";
  if (ext == "aif") ext = "aiff";
  int count = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
  for (int i = 0; i < count; ++i) {
    SF_FORMAT_INFO fi{};
    // The field goes in as an index and comes back as the type. The first type listed with the
    // extension wins.
    fi.format = i;
    if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &fi, sizeof fi) == 0 && fi.extension != nullptr &&
        ext == fi.extension)
      return fi.format & SF_FORMAT_TYPEMASK;
  }
  return 0;
}

int InType(int sndfileFormat, int type, dsp::SampleFormat nearest) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = type | (sndfileFormat & SF_FORMAT_SUBMASK);
  // A 24-bit FLAC input keeps its encoding in a WAV file. A float WAV cannot keep its own in FLAC,
  // which holds integers only, and gets nearest instead, PCM_24 for kS24.
  if (sf_format_check(&info)) return info.format;
  return WithSampleFormat(type, nearest);
}

std::unique_ptr<Sink> OpenSink(const std::string& target, const SinkFormat& f, std::string& error) {
  if (f.raw) {
    auto sink = std::make_unique<RawSink>(f.format);
    if (!sink->Open(target, error)) return nullptr;
    return sink;
  }
  auto sink = std::make_unique<SoundFileSink>();
  if (!sink->Open(target, f, error)) return nullptr;
  return sink;
}

}  // namespace iqtone::correct
