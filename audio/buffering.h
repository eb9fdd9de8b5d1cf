// How much the output streams keep queued ahead of what is heard, and how much they move at a
// time: the one place these are tuned.
#pragma once

namespace iqtone::audio {

// The native server stream. What the server keeps queued ahead of the output: a slider change
// is heard after the engine's queued buffers plus this, and a flush silences it at once.
inline constexpr unsigned kServerTargetLatencyMs = 150;
// How much the server asks for at a time: each request wakes the sound thread once.
inline constexpr unsigned kServerRequestMs = 50;

// The test bench's stream, made in the device's callback rather than queued in buffers: a
// change is heard after this queue alone, so it is kept short (a change within 60 ms).
inline constexpr unsigned kBenchTargetLatencyMs = 60;
inline constexpr unsigned kBenchRequestMs = 20;

// RtAudio's callback period: short enough that what the server or card holds stays well below
// one of the engine's buffers, long enough to cost next to nothing.
inline constexpr unsigned kRtPeriodMs = 50;
// Periods the sound server or the card may hold ahead of the output.
inline constexpr unsigned kRtPeriods = 4;

}  // namespace iqtone::audio
