// The events a stream reported to its owner, kept in order for a test.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/stream.h"

struct Events {
  std::vector<iqtone::audio::StreamEvent> seen;
  iqtone::audio::AudioStream::EventHandler handler() {
    return [this](const iqtone::audio::StreamEvent& e) { seen.push_back(e); };
  }
  // The first of that kind; null when none came.
  const iqtone::audio::StreamEvent* find(iqtone::audio::StreamEventKind kind) const {
    for (const iqtone::audio::StreamEvent& e : seen) {
      if (e.kind == kind) return &e;
    }
    return nullptr;
  }
  // The frames all events of that kind said, added up.
  std::uint64_t frames(iqtone::audio::StreamEventKind kind) const {
    std::uint64_t sum = 0;
    for (const iqtone::audio::StreamEvent& e : seen) {
      if (e.kind == kind) sum += e.frames;
    }
    return sum;
  }
};
