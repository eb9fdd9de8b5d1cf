// What the JACK stream tests share: a source that plays a counting sequence, a recorder that
// keeps what an input stream hands it, and the test server's process.
#pragma once

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/jack/jackbackend.h"
#include "audio/jack/jackgraph.h"
#include "audio/stream.h"

namespace jacktest {

// The client the card's playback ports belong to: "system" on jackd; on PipeWire's JACK service,
// the default sink.
inline std::string CardClient(iqtone::audio::jack::JackBackend& backend) {
  const std::vector<std::string> ports =
      iqtone::audio::jack::PhysicalPorts(backend.client().handle(), JackPortIsInput);
  return ports.empty() ? std::string() : std::string(iqtone::audio::jack::ClientOfPort(ports[0]));
}

// A client to record from that is not iqtone: the card's capture ports on jackd ("system"); the
// test sink's monitor ports on PipeWire, which has no capture ports here.
inline std::string RecordableClient(iqtone::audio::jack::JackBackend& backend) {
  for (const iqtone::audio::DeviceInfo& d : backend.devices(iqtone::audio::Direction::kInput)) {
    if (!d.name.starts_with("jack:iqtone")) return d.name.substr(5);
  }
  return {};
}

// The server is jackd (the fixture of scripts/jack-test-server.sh), not PipeWire's JACK service.
inline bool OnJackd() {
  const char* dir = std::getenv("IQTONE_TEST_SERVER_DIR");
  return dir != nullptr && access((std::string(dir) + "/jackd.pid").c_str(), F_OK) == 0;
}

// The value of frame k of the counting sequence, for its channel: never 0 (silence is told
// apart), the right channel the left one negated, within 16 bits so every encoding carries it.
inline std::int32_t CountValue(std::uint64_t k, int channel) {
  const auto v = static_cast<std::int32_t>(k % 30000) + 1;
  return channel == 0 ? v : -v;
}

// Writes one sample of value v (a 16-bit step) in the encoding at d; reads it back.
inline void PutSample(std::uint8_t* d, iqtone::audio::Encoding e, std::int32_t v) {
  using iqtone::audio::Encoding;
  switch (e) {
    case Encoding::kS16: {
      const auto s = static_cast<std::int16_t>(v);
      std::memcpy(d, &s, 2);
      break;
    }
    case Encoding::kS24: {
      const auto s = static_cast<std::uint32_t>(v * 256);
      d[0] = static_cast<std::uint8_t>(s);
      d[1] = static_cast<std::uint8_t>(s >> 8);
      d[2] = static_cast<std::uint8_t>(s >> 16);
      break;
    }
    case Encoding::kS32: {
      const std::int32_t s = v * 65536;
      std::memcpy(d, &s, 4);
      break;
    }
    case Encoding::kF32: {
      const float f = static_cast<float>(v) / 32768.0F;
      std::memcpy(d, &f, 4);
      break;
    }
    case Encoding::kU8:
      d[0] = static_cast<std::uint8_t>(v / 256 + 128);
      break;
  }
}

inline std::int32_t GetSample(const std::uint8_t* s, iqtone::audio::Encoding e) {
  using iqtone::audio::Encoding;
  switch (e) {
    case Encoding::kS16: {
      std::int16_t v;
      std::memcpy(&v, s, 2);
      return v;
    }
    case Encoding::kS24: {
      const std::uint32_t u = s[0] | (s[1] << 8) | (static_cast<std::uint32_t>(s[2]) << 16);
      return (static_cast<std::int32_t>(u << 8) >> 8) / 256;
    }
    case Encoding::kS32: {
      std::int32_t v;
      std::memcpy(&v, s, 4);
      return v / 65536;
    }
    case Encoding::kF32: {
      float f;
      std::memcpy(&f, s, 4);
      return static_cast<std::int32_t>(f * 32768.0F);
    }
    case Encoding::kU8:
      return (s[0] - 128) * 256;
  }
  return 0;
}

// Plays the counting sequence from frame 0 on, as long as `limit` allows; stalls once for
// stallMs (against the callback's rules, on purpose) to make the server run on without it.
class CountingSource : public iqtone::audio::StreamCallback {
 public:
  explicit CountingSource(iqtone::audio::StreamFormat format) : format_(format) {}
  std::size_t pull(std::uint8_t* out, std::size_t frames) noexcept override {
    if (const int ms = stallMs.exchange(0); ms > 0) Sleep(ms);
    const std::uint64_t at = next.load();
    const std::uint64_t until = limit.load();
    const std::size_t n =
        at >= until ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(frames, until - at));
    const int bytes = iqtone::audio::BytesPerSample(format_.encoding);
    for (std::size_t i = 0; i < n; ++i) {
      for (int c = 0; c < format_.channels; ++c) {
        PutSample(out + (i * format_.channels + c) * bytes, format_.encoding,
                  CountValue(at + i, c));
      }
    }
    next.store(at + n);
    return n;
  }
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> limit{UINT64_MAX};
  std::atomic<int> stallMs{0};

 private:
  static void Sleep(int ms) noexcept {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
  }
  iqtone::audio::StreamFormat format_;
};

// Keeps what an input stream records (both channels), as 16-bit steps, in a buffer made
// beforehand; counts the frames the stream said were lost; stalls once for stallMs, as above.
class Recorder : public iqtone::audio::StreamCallback {
 public:
  Recorder(iqtone::audio::StreamFormat format, std::size_t capacity)
      : format_(format), left_(capacity), right_(capacity) {}
  void push(const std::uint8_t* in, std::size_t frames,
            std::uint64_t lostBefore) noexcept override {
    if (const int ms = stallMs.exchange(0); ms > 0) {
      timespec t{ms / 1000, (ms % 1000) * 1000000L};
      nanosleep(&t, nullptr);
    }
    lost.fetch_add(lostBefore);
    const int bytes = iqtone::audio::BytesPerSample(format_.encoding);
    std::size_t at = count.load();
    for (std::size_t i = 0; i < frames && at < left_.size(); ++i, ++at) {
      const std::uint8_t* f = in + i * format_.channels * bytes;
      left_[at] = GetSample(f, format_.encoding);
      right_[at] = format_.channels > 1 ? GetSample(f + bytes, format_.encoding) : left_[at];
    }
    count.store(at);
    pushed.fetch_add(frames);
  }
  // Only once the stream is paused or closed.
  std::vector<std::int32_t> left() const { return {left_.begin(), left_.begin() + count.load()}; }
  std::vector<std::int32_t> right() const {
    return {right_.begin(), right_.begin() + count.load()};
  }

  std::atomic<std::size_t> count{0};
  std::atomic<std::uint64_t> pushed{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<int> stallMs{0};

 private:
  iqtone::audio::StreamFormat format_;
  std::vector<std::int32_t> left_, right_;
};

}  // namespace jacktest
