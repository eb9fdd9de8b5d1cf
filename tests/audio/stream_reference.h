// The classic stream as the synthesizer makes it, for the tests that play it through a real
// device and compare what was played with it, and the engine set up as the window uses it.
#pragma once

#include <QByteArray>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "audio/AudioIO.h"
#include "dsp/dspfil.h"
#include "dsp/synth.h"
#include "sound_test_support.h"

inline constexpr int kStreamRate = 48000;

// The next `frames` of the stream, made in chunks of a size the engine never uses: the sequence
// must not depend on buffer boundaries.
inline std::vector<Frame> Synthesize(std::size_t frames) {
  QByteArray raw;
  std::vector<std::uint8_t> chunk(4 * 1000);
  while (static_cast<std::size_t>(raw.size()) < 4 * frames) {
    std::int32_t size = static_cast<std::int32_t>(chunk.size());
    FillTwoToneBuffer(chunk.data(), size);
    raw.append(reinterpret_cast<const char*>(chunk.data()), size);
  }
  raw.truncate(static_cast<qsizetype>(4 * frames));
  return FramesOf(raw);
}

// The next `frames` of the stream from where the synthesizer stands, which is left there.
inline std::vector<Frame> Upcoming(std::size_t frames) {
  const ToneState tones = toneState;
  std::vector<double> l1(std::begin(dline1), std::end(dline1));
  std::vector<double> l2(std::begin(dline2), std::end(dline2));
  const std::int32_t pos = rdpos;
  std::vector<Frame> next = Synthesize(frames);
  toneState = tones;
  std::copy(l1.begin(), l1.end(), std::begin(dline1));
  std::copy(l2.begin(), l2.end(), std::begin(dline2));
  rdpos = pos;
  return next;
}

// Sets tones and filters, runs the filters full and returns the next `frames` of the stream.
inline std::vector<Frame> Reference(std::size_t frames) {
  toneState = ToneState{};
  toneState.freq1 = 1234;
  toneState.ampl1 = 70;
  toneState.freq2 = -3456;
  toneState.ampl2 = 25;
  DesignFilterPair(37, kStreamRate, coef1, coef2);
  Synthesize(500);
  return Upcoming(frames);
}

// The stream followed through the recording from rec[at] / want[from] on. Where the device ran
// dry before the stream's data came (a server reports each time as an underflow, our ALSA device
// counts its underruns), the recording holds a stretch of silence and then goes on with the very
// next frame: such a gap is stepped over and counted. Anything else (a frame lost, repeated or
// changed) ends it.
struct Followed {
  std::size_t frames = 0;  // of want, matched
  unsigned long long gaps = 0;
};

// A silent stretch of at least endAtSilence frames is not a gap but where the stream was held
// (a pause): the following ends there.
inline Followed Follow(const std::vector<Frame>& rec, std::size_t at,
                       const std::vector<Frame>& want, std::size_t from,
                       std::size_t endAtSilence = SIZE_MAX) {
  Followed f;
  std::size_t r = at;
  std::size_t w = from;
  while (r < rec.size() && w < want.size()) {
    if (rec[r] == want[w]) {
      ++r;
      ++w;
      ++f.frames;
      continue;
    }
    if (!rec[r].silent()) break;
    std::size_t q = r;
    while (q < rec.size() && rec[q].silent()) ++q;
    if (q == rec.size() || q - r >= endAtSilence || !(rec[q] == want[w])) break;
    ++f.gaps;
    r = q;
  }
  return f;
}

// How far after a stream's first sound a comparison with a sink's monitor starts: the monitor
// may lose the first milliseconds after a stream starts or resumes.
inline constexpr std::size_t kSettle = kStreamRate / 10;

inline std::size_t FirstSound(const std::vector<Frame>& rec, std::size_t from) {
  while (from < rec.size() && rec[from].silent()) ++from;
  return from;
}

inline TAudioOut* MakeGenerator(TAudioOut** ref) {
  auto* out = new TAudioOut(nullptr);
  out->setBufferSize(22000);
  out->setFrameRate(kStreamRate);
  out->setStereo(true);
  out->setOnFillBuffer([](std::uint8_t* b, std::int32_t& s) { return FillTwoToneBuffer(b, s); });
  *ref = out;
  return out;
}

// What START does.
inline void StartLikeTheWindow(TAudioOut*& out) {
  out->setPaused(true);
  out->Start(&out);
  out->setPaused(false);
}
