// Compares a recording of what a sound server played (raw s16le or s24le stereo, as parec
// records a sink's monitor) with the stream that was sent to it (a reference render of the same
// settings) and tells every place where the two part: frames inserted (gaps), frames lost, frames
// played twice (repeats). Frames replaced in place (the stream's timing kept) count as a gap and as
// lost frames of the same length.
//   stream_compare RECORDING REFERENCE [--window SECONDS] [--rate HZ] [--format s16|s24]
//                  [--lead-in FRAMES]
// --lead-in: the stream's first FRAMES frames may differ from the reference (a stream that fades
// in), and the sound recorded before its match begins is not counted either.
// The recording is matched to the reference in windows of at least one second: a steady tone
// computed from a 32-bit phase comes back almost exactly after a few periods, so a short window
// finds it in many places, while a second of it occurs only once.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// A recording or a reference: whole frames of one layout, compared byte for byte.
class Frames {
 public:
  Frames(std::vector<std::uint8_t> bytes, std::size_t frameBytes)
      : bytes_(std::move(bytes)), frameBytes_(frameBytes) {}
  std::size_t size() const { return bytes_.size() / frameBytes_; }
  // Whether this frame i is the frame j of other (of the same layout).
  bool same(std::size_t i, const Frames& other, std::size_t j) const {
    return std::memcmp(at(i), other.at(j), frameBytes_) == 0;
  }
  // Whether n frames from i are those from j of other.
  bool sameRun(std::size_t i, const Frames& other, std::size_t j, std::size_t n) const {
    return std::memcmp(at(i), other.at(j), n * frameBytes_) == 0;
  }
  bool silent(std::size_t i) const {
    const std::uint8_t* p = at(i);
    return std::all_of(p, p + frameBytes_, [](std::uint8_t b) { return b == 0; });
  }

 private:
  const std::uint8_t* at(std::size_t i) const { return bytes_.data() + i * frameBytes_; }
  std::vector<std::uint8_t> bytes_;
  std::size_t frameBytes_;
};

std::optional<Frames> Load(const char* path, std::size_t frameBytes) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
    bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  return Frames(std::move(bytes), frameBytes);
}

// The frame after the first run of silence (10 ms or more) that starts in rec[from, from + n),
// wherever that run ends; nothing if no such run starts there.
std::optional<std::size_t> AfterSilence(const Frames& rec, std::size_t from, std::size_t n) {
  constexpr std::size_t kRun = 480;
  const std::size_t end = std::min(from + n, rec.size());
  std::size_t k = from;
  while (k < end) {
    if (!rec.silent(k)) {
      ++k;
      continue;
    }
    std::size_t runEnd = k;
    while (runEnd < rec.size() && rec.silent(runEnd)) ++runEnd;
    if (runEnd - k >= kRun) return runEnd;
    k = runEnd;
  }
  return std::nullopt;
}

class Matcher {
 public:
  Matcher(const Frames& rec, const Frames& ref, std::size_t window)
      : rec_(rec), ref_(ref), window_(window) {}

  // Whether rec[at, at + window) equals ref from `at + offset` on.
  bool WindowMatches(std::size_t at, long offset) const {
    const long start = static_cast<long>(at) + offset;
    if (start < 0 || static_cast<std::size_t>(start) + window_ > ref_.size()) return false;
    if (at + window_ > rec_.size()) return false;
    return rec_.sameRun(at, ref_, static_cast<std::size_t>(start), window_);
  }

  // The offset (reference index minus recording index) at which the window from `at` occurs,
  // trying the offsets nearest to `around` first, within `reach` of it.
  std::optional<long> FindOffset(std::size_t at, long around, long reach) const {
    if (at + window_ > rec_.size()) return std::nullopt;
    for (long d = 0; d <= reach; ++d) {
      for (long offset : {around - d, around + d}) {
        const long start = static_cast<long>(at) + offset;
        if (start < 0 || static_cast<std::size_t>(start) + window_ > ref_.size()) continue;
        if (rec_.same(at, ref_, static_cast<std::size_t>(start)) && WindowMatches(at, offset))
          return offset;
        if (d == 0) break;
      }
    }
    return std::nullopt;
  }

 private:
  const Frames& rec_;
  const Frames& ref_;
  std::size_t window_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: stream_compare RECORDING REFERENCE [--window SECONDS] [--rate HZ] "
                 "[--format s16|s24] [--lead-in FRAMES]\n");
    return 2;
  }
  double windowSeconds = 1.0;
  long rate = 48000;
  std::size_t frameBytes = 4;
  long leadIn = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--window") == 0) windowSeconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--rate") == 0) rate = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--format") == 0) frameBytes = std::strcmp(argv[i + 1], "s24") ? 4 : 6;
    if (std::strcmp(argv[i], "--lead-in") == 0) leadIn = std::atol(argv[i + 1]);
  }
  if (windowSeconds < 1.0) {
    std::fprintf(stderr,
                 "stream_compare: windows shorter than a second can match in the wrong place\n");
    return 2;
  }
  const auto rec = Load(argv[1], frameBytes);
  const auto ref = Load(argv[2], frameBytes);
  if (!rec || !ref) {
    std::fprintf(stderr, "stream_compare: cannot read %s\n", !rec ? argv[1] : argv[2]);
    return 2;
  }
  const auto window = static_cast<std::size_t>(windowSeconds * static_cast<double>(rate));
  const Matcher match(*rec, *ref, window);
  const auto seconds = [rate](long frames) {
    return static_cast<double>(frames) / static_cast<double>(rate);
  };

  // Where the stream starts: the first sound in the recording, wherever it lies in the reference.
  std::size_t first = 0;
  while (first < rec->size() && rec->silent(first)) ++first;
  // The earliest place in the reference (which may itself start with silence) of the first
  // whole second after the first sound.
  std::optional<long> offset;
  std::size_t at = first;
  for (; at + window <= rec->size() && !offset; at += window / 4) {
    for (long o = -static_cast<long>(at);
         o + static_cast<long>(at + window) <= static_cast<long>(ref->size()); ++o) {
      if (rec->same(at, *ref, static_cast<std::size_t>(static_cast<long>(at) + o)) &&
          match.WindowMatches(at, o)) {
        offset = o;
        break;
      }
    }
  }
  if (!offset) {
    std::printf("frames compared: 0 (no second of the reference found in the recording)\n");
    return 1;
  }
  at -= window / 4;
  // Back from the window found to where the match begins.
  while (at > 0 && static_cast<long>(at) - 1 + *offset >= 0 &&
         rec->same(at - 1, *ref, static_cast<std::size_t>(static_cast<long>(at) - 1 + *offset))) {
    --at;
  }
  const std::size_t start = at;
  long d = *offset;
  std::printf("stream starts at recording frame %zu (%.3f s), reference frame %ld\n", start,
              seconds(static_cast<long>(start)), static_cast<long>(start) + d);

  std::size_t compared = 0, equal = 0, gaps = 0, gapFrames = 0, drops = 0, dropFrames = 0,
              repeats = 0, repeatFrames = 0;
  // The recording began before the stream, so the stream's first frame should be its first sound.
  const long missedAtStart = static_cast<long>(start) + d;
  std::size_t comparedFrom = std::min(start, first);
  if (missedAtStart <= leadIn) {
    comparedFrom = start;
    if (start > first || missedAtStart > 0) {
      std::printf(
          "lead-in: the stream's first %ld frames and %zu recorded frames before them "
          "not compared\n",
          missedAtStart, start - first);
    }
  } else if (start > first || missedAtStart > 0) {
    std::printf(
        "before recording frame %zu: %zu frames of sound not matched to the stream, "
        "the stream's first %ld frames missing\n",
        start, start - first, missedAtStart);
    if (start > first) {
      ++gaps;
      gapFrames += start - first;
    }
    if (missedAtStart > 0) {
      ++drops;
      dropFrames += static_cast<std::size_t>(missedAtStart);
    }
  }
  std::size_t lastMatched = start;
  std::size_t i = start;
  const long reach = 10 * rate;
  while (i < rec->size()) {
    const long j = static_cast<long>(i) + d;
    if (j >= 0 && static_cast<std::size_t>(j) < ref->size() &&
        rec->same(i, *ref, static_cast<std::size_t>(j))) {
      ++equal;
      lastMatched = i;
      ++i;
      continue;
    }
    // The streams part at i: find the next second of the recording that is in the reference.
    std::optional<long> next;
    std::size_t probe = i;
    while (probe + window <= rec->size()) {
      // A window over silence cannot match: the next try starts where the sound comes back.
      if (const auto after = AfterSilence(*rec, probe, window)) {
        probe = *after;
        continue;
      }
      next = match.FindOffset(probe, d, reach);
      if (next) break;
      probe += window / 8;
    }
    if (!next) break;  // the rest is what followed the stream (or too short to tell)
    std::size_t resume = probe;
    while (resume > i &&
           rec->same(resume - 1, *ref,
                     static_cast<std::size_t>(static_cast<long>(resume) - 1 + *next))) {
      --resume;
    }
    const long junk = static_cast<long>(resume - i);  // recorded frames that are not the stream
    const long skipped = junk + (*next - d);          // stream frames that were not recorded
    bool allSilent = true;
    for (std::size_t k = i; k < resume; ++k) allSilent = allSilent && rec->silent(k);
    std::printf("at recording frame %zu (stream second %.3f): %ld %s frames, then the stream ", i,
                seconds(static_cast<long>(i) + d), junk, allSilent ? "silent" : "foreign");
    if (skipped > 0) {
      std::printf("skips %ld frames%s\n", skipped, *next == d ? " (replaced in place)" : "");
    } else if (skipped < 0) {
      std::printf("goes back %ld frames\n", -skipped);
    } else {
      std::printf("goes on where it was\n");
    }
    if (junk > 0) {
      ++gaps;
      gapFrames += static_cast<std::size_t>(junk);
    }
    if (skipped > 0) {
      ++drops;
      dropFrames += static_cast<std::size_t>(skipped);
    } else if (skipped < 0) {
      ++repeats;
      repeatFrames += static_cast<std::size_t>(-skipped);
    }
    i = resume;
    d = *next;
  }
  compared = lastMatched + 1 - comparedFrom;
  std::printf("frames compared: %zu (%.3f s)\n", compared, seconds(static_cast<long>(compared)));
  std::printf("equal: %zu\n", equal);
  std::printf("gaps: %zu (%zu frames not from the stream)\n", gaps, gapFrames);
  std::printf("lost: %zu (%zu frames)\n", drops, dropFrames);
  std::printf("repeats: %zu (%zu frames)\n", repeats, repeatFrames);
  std::printf("after the stream: %zu frames\n", rec->size() - (lastMatched + 1));
  return equal == compared ? 0 : 1;
}
