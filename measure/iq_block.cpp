/*
 * Decodes packed little-endian stereo frames into complex floats and gathers peak, clipping and
 * broken-frame statistics in the same pass. AppendFrames makes room in the block, then picks the
 * Append instantiation for the format, which calls Read for each channel of each frame. The
 * statistics carry on from what the block already holds, so a recording can be appended in pieces.
 * AllocateLarge supplies the sample vector's storage through LargeBufferAllocator.
 */
#include "measure/iq_block.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace iqtone::measure {

namespace {

struct Sample {
  float value;
  bool clipped;
  bool broken = false;  // a NaN or an infinity
};

template <SampleFormat format>
Sample Read(const std::uint8_t* p) {
  switch (format) {
    case SampleFormat::kS16: {
      const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
      // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1; both codes count as
      // clipped.
      return {static_cast<float>(v) * (1.0f / 32768.0f), v == INT16_MIN || v == INT16_MAX};
    }
    case SampleFormat::kS24: {
      // Shifted up to the top and back down, the sign comes along.
      const std::int32_t v = static_cast<std::int32_t>(
                                 static_cast<std::uint32_t>(p[0] << 8 | p[1] << 16 | p[2] << 24)) >>
                             8;
      return {static_cast<float>(v) * (1.0f / 8388608.0f), v == -8388608 || v == 8388607};
    }
    case SampleFormat::kS32: {
      const std::uint32_t u =
          static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
          (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
      const auto v = static_cast<std::int32_t>(u);
      // Clipping is tested on the integer because the float is too coarse: 2147483647 rounds to
      // 1.0f, and so do its near neighbours.
      return {static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0)),
              v == INT32_MIN || v == INT32_MAX};
    }
    case SampleFormat::kF32: {
      float v;
      std::memcpy(&v, p, sizeof v);  // little-endian hosts only, as the rest of the project
      // A NaN or infinity in a recording is a broken sample; count it as clipped, measure it as 0.
      if (!std::isfinite(v)) return {0.0f, true, true};
      return {v, std::fabs(v) >= 1.0f};
    }
  }
  return {0.0f, false};
}

}  // namespace

void* AllocateLarge(std::size_t bytes) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  void* p = nullptr;
  if (bytes >= 2 * kHugePage) {
    // aligned_alloc wants a size that is a multiple of the alignment, so 5 MiB becomes 6 MiB.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, rounded);
    if (p != nullptr) ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint; fine if refused
  } else {
    // malloc(0) may return null, which would be mistaken below for running out of memory.
    p = std::malloc(bytes == 0 ? 1 : bytes);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

namespace {

template <SampleFormat format>
void Append(const std::uint8_t* bytes, std::size_t frames, bool swap, IqBlock& block) {
  constexpr int bps = format == SampleFormat::kS16 ? 2 : format == SampleFormat::kS24 ? 3 : 4;
  const std::size_t start = block.iq.size();
  // Resize before taking the pointer, since growing may move the storage.
  block.iq.resize(start + frames);
  std::complex<float>* out = block.iq.data() + start;
  // The complex sample is right + j left; swapped, the left bytes are read as the right.
  const int rightAt = swap ? 0 : bps;
  const int leftAt = swap ? bps : 0;
  float peak = static_cast<float>(block.peak);
  std::uint64_t clipped = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint8_t* p = bytes + i * 2 * bps;
    const Sample right = Read<format>(p + rightAt);
    const Sample left = Read<format>(p + leftAt);
    const float big = std::fabs(left.value) > std::fabs(right.value) ? std::fabs(left.value)
                                                                     : std::fabs(right.value);
    peak = big > peak ? big : peak;
    clipped += static_cast<unsigned>(left.clipped) + static_cast<unsigned>(right.clipped);
    // The count is compared before it is incremented, so only the block's first broken frame sets
    // the index, which counts from the block's start, not this call's. A frame broken in both
    // channels adds one here but two to clipped.
    if ((left.broken || right.broken) && block.broken++ == 0) block.firstBroken = start + i;
    out[i] = {right.value, left.value};
  }
  block.peak = peak;
  block.clipped += clipped;
}

}  // namespace

void AppendFrames(const std::uint8_t* bytes, std::size_t frames, SampleFormat format, bool swap,
                  IqBlock& block) {
  const std::size_t needed = block.iq.size() + frames;
  // At least doubling keeps many small appends from copying the whole block each time: full at
  // 1000 frames, one more reserves 2000.
  if (block.iq.capacity() < needed) block.iq.reserve(std::max(needed, 2 * block.iq.capacity()));
  block.format = format;
  switch (format) {
    case SampleFormat::kS16:
      return Append<SampleFormat::kS16>(bytes, frames, swap, block);
    case SampleFormat::kS24:
      return Append<SampleFormat::kS24>(bytes, frames, swap, block);
    case SampleFormat::kS32:
      return Append<SampleFormat::kS32>(bytes, frames, swap, block);
    case SampleFormat::kF32:
      return Append<SampleFormat::kF32>(bytes, frames, swap, block);
  }
}

}  // namespace iqtone::measure
