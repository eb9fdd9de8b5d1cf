// How much the output streams keep queued ahead of what is heard, and how much they move at a
// time: the one place these are tuned.
#pragma once

namespace iqtone::audio {

// The native server stream. What the server keeps queued ahead of the output: a slider change
// is heard after the engine's queued buffers plus this, and a flush silences it at once. On
// PipeWire the server takes the device's share of it (see PulseOutputStream) as the latency it
// asks of the graph: from 382 ms on, that is the longest cycle the graph runs (8192 frames,
// held to the server's largest quantum), as a plain client with the server's default buffering
// gets; what is left, about 330 ms, stays queued at the server to ride out a late sound thread.
// With less, the sink runs in shorter cycles, and a loaded machine misses more of them.
inline constexpr unsigned kServerTargetLatencyMs = 500;
// How much the server asks for at a time, as much as it asks a plain client for by default: the
// queue is topped up 50 times a second and never falls far below its target.
inline constexpr unsigned kServerRequestMs = 20;

// The test bench's stream, made in the device's callback rather than queued in buffers, keeps
// the same queue: a change is heard after it alone. A short one (60 ms, asked 20 ms at a time)
// is heard within about 40 ms on PulseAudio, but on PipeWire it asks the graph for 480-frame
// cycles, and in side-by-side runs on a loaded machine the bench then lost a cycle where a plain
// client with the server's default buffering lost none. A gap costs a measurement.

// RtAudio's callback period: short enough that what the server or card holds stays well below
// one of the engine's buffers, long enough to cost next to nothing.
inline constexpr unsigned kRtPeriodMs = 50;
// Periods the sound server or the card may hold ahead of the output.
inline constexpr unsigned kRtPeriods = 4;

}  // namespace iqtone::audio
