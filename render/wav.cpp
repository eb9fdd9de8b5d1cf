/*
 * Builds the 44 header bytes in memory, field by field in file order, through a small writer that
 * tracks its own position. StartFile writes them ahead of the audio, so both size fields come from
 * the planned frame count, not from what was written.
 */
#include "render/wav.h"

#include <cassert>
#include <cstring>

#include "render/options.h"

namespace iqtone::render {

namespace {

class HeaderWriter {
 public:
  explicit HeaderWriter(std::array<std::uint8_t, kWavHeaderBytes>& out) : out_(out) {}
  // The array type admits only four-character literals; their terminating zero is not copied.
  void Tag(const char (&tag)[5]) {
    std::memcpy(out_.data() + at_, tag, 4);
    at_ += 4;
  }
  void U16(std::uint16_t v) {
    out_[at_++] = static_cast<std::uint8_t>(v & 0xFFu);
    out_[at_++] = static_cast<std::uint8_t>(v >> 8);
  }
  void U32(std::uint32_t v) {
    // Shifting takes the lowest byte first whatever the host's order: 48000 (0xBB80) becomes 80 BB
    // 00 00.
    for (int i = 0; i < 4; ++i) out_[at_++] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFFu);
  }
  std::size_t Position() const { return at_; }

 private:
  std::array<std::uint8_t, kWavHeaderBytes>& out_;
  std::size_t at_ = 0;
};

}  // namespace

std::array<std::uint8_t, kWavHeaderBytes> MakeWavHeader(std::int64_t frames) {
  assert(frames >= 0 && frames <= kMaxWavFrames);
  const auto dataBytes = static_cast<std::uint32_t>(frames * kBytesPerFrame);
  constexpr std::uint16_t kChannels = 2;
  constexpr std::uint16_t kBitsPerSample = 16;
  constexpr std::uint16_t kBlockAlign = kChannels * kBitsPerSample / 8;

  std::array<std::uint8_t, kWavHeaderBytes> header{};
  HeaderWriter w(header);
  w.Tag("RIFF");
  // The RIFF size leaves out its own tag and size field, 8 bytes: 48000 frames hold 192000 data
  // bytes, giving 192036.
  w.U32(static_cast<std::uint32_t>(kWavHeaderBytes - 8) + dataBytes);
  w.Tag("WAVE");
  w.Tag("fmt ");
  w.U32(16);  // size of the PCM format record
  w.U16(1);   // WAVE_FORMAT_PCM
  w.U16(kChannels);
  w.U32(static_cast<std::uint32_t>(kSampleRate));
  w.U32(static_cast<std::uint32_t>(kSampleRate) * kBlockAlign);
  w.U16(kBlockAlign);
  w.U16(kBitsPerSample);
  w.Tag("data");
  w.U32(dataBytes);
  // A field added or dropped above shows up here in builds with assertions.
  assert(w.Position() == kWavHeaderBytes);
  return header;
}

}  // namespace iqtone::render
