#include "render/sndfile_wav.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace iqtone::render {

// The stream's samples are little-endian and handed to libsndfile as they are.
static_assert(std::endian::native == std::endian::little);

// libsndfile's virtual I/O: the header and the audio go on at the end of the Output, and the
// final header at the close goes back over the first bytes.
struct SndfileIo {
  static SndfileWav& Of(void* user) { return *static_cast<SndfileWav*>(user); }

  static sf_count_t Length(void* user) { return Of(user).end_; }

  static sf_count_t Seek(sf_count_t offset, int whence, void* user) {
    SndfileWav& w = Of(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? w.pos_ : w.end_;
    if (base + offset < 0) return -1;
    w.pos_ = base + offset;
    return w.pos_;
  }

  static sf_count_t Read(void*, sf_count_t, void*) { return 0; }

  static sf_count_t Write(const void* data, sf_count_t count, void* user) {
    SndfileWav& w = Of(user);
    if (count <= 0) return 0;
    if (w.out_ == nullptr) return count;  // an abandoned file: nothing reaches the Output
    const auto* p = static_cast<const char*>(data);
    sf_count_t done = 0;
    if (w.pos_ < w.end_) {
      const sf_count_t over = std::min(count, w.end_ - w.pos_);
      if (!w.out_->WriteAt(static_cast<std::uint64_t>(w.pos_), p, static_cast<std::size_t>(over),
                           w.ioError_)) {
        return 0;
      }
      done = over;
    }
    if (done < count) {
      if (w.pos_ + done != w.end_) return done;  // a gap: never asked for
      const WriteResult r =
          w.out_->Write(p + done, static_cast<std::size_t>(count - done), w.ioError_);
      if (r != WriteResult::kOk) return done;
      w.end_ += count - done;
      done = count;
    }
    w.pos_ += done;
    return done;
  }

  static sf_count_t Tell(void* user) { return Of(user).pos_; }
};

namespace {

int Subtype(dsp::SampleFormat format) {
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
  return SF_FORMAT_PCM_16;
}

}  // namespace

SndfileWav::~SndfileWav() {
  if (file_ == nullptr) return;
  // Not closed: the file is being given up, so libsndfile's last header goes nowhere.
  out_ = nullptr;
  sf_close(file_);
}

bool SndfileWav::Open(Output& out, std::int32_t rate, dsp::SampleFormat format, std::int64_t frames,
                      std::string& error, std::uint64_t riffLimit) {
  const auto dataBytes =
      static_cast<std::uint64_t>(frames) * 2 * static_cast<unsigned>(dsp::BytesPerSample(format));
  rf64_ = NeedsRf64(dataBytes, riffLimit);
  int major = SF_FORMAT_WAV;
  if (rf64_) {
    major = SF_FORMAT_RF64;
  } else if (format != dsp::SampleFormat::kS16) {
    major = SF_FORMAT_WAVEX;
  }
  return OpenAs(out, rate, format, major | Subtype(format), error);
}

bool SndfileWav::Open(Output& out, std::int32_t rate, dsp::SampleFormat format, std::int64_t frames,
                      FileType type, std::string& error) {
  if (type == FileType::kWav) return Open(out, rate, format, frames, error);
  type_ = type;
  return OpenAs(out, rate, format, SndfileFormat(type, format), error);
}

bool SndfileWav::OpenAs(Output& out, std::int32_t rate, dsp::SampleFormat format, int sndfileFormat,
                        std::string& error) {
  out_ = &out;
  format_ = format;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 2;
  info.format = sndfileFormat;
  static SF_VIRTUAL_IO io{SndfileIo::Length, SndfileIo::Seek, SndfileIo::Read, SndfileIo::Write,
                          SndfileIo::Tell};
  file_ = sf_open_virtual(&io, SFM_WRITE, &info, this);
  if (file_ == nullptr) {
    error = ioError_.empty()
                ? "cannot write a " + std::string(FileTypeName(type_)) + " file of this stream"
                : ioError_;
    return false;
  }
  if (!IsLossless(type_)) {
    // The encoders at their finest (0 is the least compression): a test signal is not music.
    double quality = 0.0;
    sf_command(file_, SFC_SET_COMPRESSION_LEVEL, &quality, sizeof quality);
  }
  return true;
}

// A type that stores its samples otherwise (big-endian, compressed, encoded) takes them as
// numbers: 16 bits as shorts, 24 and 32 as the top bits of an int, floats as floats.
bool SndfileWav::WriteNumbers(const void* data, std::size_t bytes) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  const int width = dsp::BytesPerSample(format_);
  const std::size_t n = bytes / static_cast<std::size_t>(width);
  ints_.resize(n);
  for (std::size_t i = 0; i < n; ++i, p += width) {
    std::uint32_t v = 0;
    for (int b = 0; b < width; ++b) v |= std::uint32_t{p[b]} << (8 * (4 - width + b));
    ints_[i] = static_cast<int>(v);
  }
  const auto count = static_cast<sf_count_t>(n);
  return sf_write_int(file_, ints_.data(), count) == count;
}

WriteResult SndfileWav::Write(const void* data, std::size_t bytes, std::string& error) {
  bool ok = false;
  if (type_ != FileType::kWav && format_ != dsp::SampleFormat::kF32) {
    ok = WriteNumbers(data, bytes);
  } else if (format_ == dsp::SampleFormat::kF32) {
    // Through the float interface libsndfile keeps the PEAK chunk of a float file right.
    floats_.resize(bytes / sizeof(float));
    std::memcpy(floats_.data(), data, floats_.size() * sizeof(float));
    const auto n = static_cast<sf_count_t>(floats_.size());
    ok = sf_write_float(file_, floats_.data(), n) == n;
  } else {
    const auto n = static_cast<sf_count_t>(bytes);
    ok = sf_write_raw(file_, data, n) == n;
  }
  if (ok) return WriteResult::kOk;
  error =
      ioError_.empty() ? "the " + std::string(FileTypeName(type_)) + " encoder failed" : ioError_;
  return WriteResult::kFailed;
}

bool SndfileWav::Close(std::string& error) {
  SNDFILE* f = file_;
  file_ = nullptr;
  const int rc = sf_close(f);
  if (!ioError_.empty()) {
    error = ioError_;
    return false;
  }
  if (rc != 0) {
    error = "the " + std::string(FileTypeName(type_)) + " file could not be completed";
    return false;
  }
  return true;
}

}  // namespace iqtone::render
