/*
 * Writes a finished measurement as a text report or as a single JSON object, built up piece by
 * piece in a string. Both writers share the printf-style formatter, the seconds conversion and the
 * table of phase verdicts, but treat unreadable values differently: the text prints a bound or the
 * word "shared", while the JSON prints null with flags beside it. The text report stops early for
 * silence and for a report without tones, and its later sections rely on those exits. The JSON
 * writer goes through the whole report every time.
 */
#include "measure/report.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace iqtone::measure {

namespace {

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  // Output beyond 511 characters is cut off; vsnprintf still terminates the buffer.
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// The division is done in double, so 24000 frames at 48000 Hz give 0.5. The rate must not be zero.
double Seconds(std::int64_t frames, std::int32_t rate) {
  return static_cast<double>(frames) / rate;
}

// Each phase verdict: its key in the JSON and its words in the text.
struct PhaseKindNames {
  PhaseKind kind;
  const char* key;
  const char* text;
};

constexpr PhaseKindNames kPhaseKinds[] = {
    {PhaseKind::kUnknown, "unknown", "a constant phase error and a skew cannot be told apart"},
    {PhaseKind::kNone, "none", "no phase error to speak of"},
    {PhaseKind::kConstant, "constant", "a constant phase error, the same at every tone"},
    {PhaseKind::kSkew, "skew", "a skew: the phase error grows with frequency"},
    {PhaseKind::kBoth, "constant and skew", "a constant phase error and a skew"},
};

// A kind without an entry falls back to the first one, so kUnknown has to stay at the head of the
// table.
const PhaseKindNames& NamesOf(PhaseKind kind) {
  for (const PhaseKindNames& n : kPhaseKinds)
    if (n.kind == kind) return n;
  return kPhaseKinds[0];
}

const char* PhaseKindKey(PhaseKind kind) { return NamesOf(kind).key; }

// ---- JSON ----

std::string Number(double v, int decimals) {
  // JSON has no infinity or NaN, so a value such as the peak level of a silent block is written as
  // null.
  if (!std::isfinite(v)) return "null";
  return Format("%.*f", decimals, v);
}

std::string Number(const std::optional<double>& v, int decimals) {
  return v ? Number(*v, decimals) : "null";
}

// A reading below the measurement's floor is printed as the bound it is: "< -193" (the floor
// rounded up, so that the bound still holds).
std::string Bounded(const std::optional<double>& v, bool belowFloor, double floor,
                    const char* shared) {
  // A missing value is tested first, so it prints the caller's word even if the below-floor flag
  // is set.
  if (!v) return shared;
  // A floor of -193.4 prints as "< -193"; rounding down to -194 would claim more than was
  // measured.
  if (belowFloor) return Format("< %.0f", std::ceil(floor));
  return Format("%.2f", *v);
}

// A reading below the floor is no number.
std::optional<double> Unless(const std::optional<double>& v, bool belowFloor) {
  return belowFloor ? std::nullopt : v;
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those of UTF-8 text, 0x80 and up, are copied
  // unchanged. As signed values they would be negative and fall into the control character branch.
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += Format("\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string NoiseFloorText(const Report& r) {
  // Without a usable floor the limit is given as a bound, rounded up to a tenth: -150.27 becomes
  // -1502.7, then -1502, and prints as -150.2.
  if (!std::isfinite(r.noiseFloorDbfsPerHz) || r.noiseFloorBelowLimit) {
    return Format("< %.1f dBFS/Hz (the format's own rounding)",
                  std::ceil(r.noiseFloorLimitDbfsPerHz * 10) / 10);
  }
  return Format("%.1f dBFS/Hz", r.noiseFloorDbfsPerHz);
}

const char* PhaseKindText(PhaseKind kind) { return NamesOf(kind).text; }

namespace {

// The imbalance section of the text report.
std::string ImbalanceText(const Report& r) {
  const auto& im = r.imbalance;
  std::string s = "\nI/Q imbalance (right channel against left)\n";
  if (!im.measured) {
    s += "  not measurable: every tone's image is shared with another tone or product\n";
    return s;
  }
  s += Format("  gain   %+.4f dB\n", im.gainDb);
  // With a skew the phase error depends on frequency, so the constant part and the skew are
  // printed separately. Without one the phase is quoted at the frequency of the tone it was read
  // from.
  if (im.skewUs) {
    s += Format("  phase  %+.4f deg (constant part)\n", im.phaseDeg);
    s += Format("  skew   %+.5f us (positive: the right channel earlier)\n", *im.skewUs);
    if (im.residualDeg)
      s += Format("  misfit %.4f deg rms over %d tones\n", *im.residualDeg, im.tones);
  } else {
    // Indexing the first tone needs a non-empty list, which TextReport ensures by returning before
    // this section when there are no tones. If several tones carry a phase, the last one sets the
    // frequency.
    double at = r.tones[0].freqHz;  // the one tone whose image could be read
    for (const auto& t : r.tones) {
      if (t.phaseDeg) at = t.freqHz;
    }
    s += Format("  phase  %+.4f deg at %.3f Hz\n", im.phaseDeg, at);
  }
  s += Format("  from %d tone%s: %s\n", im.tones, im.tones == 1 ? "" : "s", PhaseKindText(im.kind));
  s += Format(
      "Correction that nulls the image (iqtone-render --precise):\n"
      "  --gain-db %.4f --phase-deg %.4f --delay-us %.5f\n",
      im.correctGainDb, im.correctPhaseDeg, im.correctDelayUs);
  return s;
}

}  // namespace

std::string TextReport(const InputInfo& in, const Report& r) {
  std::string s;
  // The temporary string around the format name lives until the whole statement ends, so its
  // c_str() stays valid while Format copies it. An interrupted reading is reported in preference
  // to a capped one.
  s += Format("%s: %s, %d Hz, %s, %.3f s from %.3f s (%llu frames)%s\n", in.name.c_str(),
              in.container.c_str(), r.rate, std::string(SampleFormatName(in.format)).c_str(),
              Seconds(static_cast<std::int64_t>(r.frames), r.rate), Seconds(in.startFrame, r.rate),
              static_cast<unsigned long long>(r.frames),
              in.interrupted ? ", reading stopped by Ctrl-C"
              : in.capped    ? ", the longest stretch measured"
                             : "");
  // A silent block has no finite peak level, so nothing further could be printed meaningfully.
  if (!std::isfinite(r.peakDbfs)) {
    s += "Silence: every sample is 0.\n";
    return s;
  }
  // Anything within half of the last printed digit counts as zero: -0.004 becomes 0.0, while
  // -0.006 still prints as -0.01.
  const double headroom = std::fabs(r.headroomDb) < 0.005 ? 0.0 : r.headroomDb;  // no "-0.00"
  s += Format("Peak %.2f dBFS, headroom %.2f dB, %llu clipped samples; noise floor %s\n",
              r.peakDbfs, headroom, static_cast<unsigned long long>(r.clippedSamples),
              NoiseFloorText(r).c_str());
  if (r.tones.empty()) {
    s += "No tone found.\n";
    return s;
  }
  s += "\nTones (strongest first)   frequency Hz   level dBFS   image dBc\n";
  for (std::size_t i = 0; i < r.tones.size(); ++i) {
    const auto& t = r.tones[i];
    s += Format("  %zu %28.3f %12.3f %11s\n", i + 1, t.freqHz, t.levelDbfs,
                Bounded(t.imageDbc, t.imageBelowFloor, t.imageFloorDbc, "shared").c_str());
  }
  // These two flags decide which footnotes the tables need. As in Bounded, a missing reading
  // counts as shared and not as below the floor.
  bool shared = false;
  bool below = false;
  for (const auto& t : r.tones) {
    shared = shared || !t.imageDbc;
    below = below || (t.imageDbc && t.imageBelowFloor);
  }
  for (const auto& q : r.imd) below = below || (q.dbc && q.belowFloor);
  if (shared) s += "  (shared: another tone or product sits on -f, so the image cannot be read)\n";

  if (!r.imd.empty()) {
    // The PEP is dereferenced unchecked, so a report with products must also have it set.
    s +=
        Format("\nTwo-tone intermodulation (the two strongest tones; PEP %.2f dBFS)\n", *r.pepDbfs);
    s += "  product        frequency Hz   dBc (re tone)   dB re PEP\n";
    for (const auto& q : r.imd) {
      s += Format("  IMD%d %-6s %16.3f %15s %11s\n", q.order, q.upper ? "upper" : "lower", q.freqHz,
                  Bounded(q.dbc, q.belowFloor, q.floorDbc, "shared").c_str(),
                  Bounded(q.dbPep, q.belowFloor, q.floorDbPep, "shared").c_str());
    }
  }
  if (below) {
    s += Format("\n(< x: below what %s over %.3f s can resolve, %.1f dBFS for one component)\n",
                std::string(SampleFormatName(in.format)).c_str(),
                Seconds(static_cast<std::int64_t>(r.frames), r.rate), r.floorDbfs);
  }

  s += "\n";
  // A spur requires sfdrDb to be set as well. With sfdrDb alone the figure is only a lower bound,
  // and with neither no line is printed.
  if (r.spur) {
    s += Format("Worst spur %.2f dBc at %.3f Hz; SFDR %.2f dB\n", r.spur->dbc, r.spur->freqHz,
                *r.sfdrDb);
  } else if (r.sfdrDb) {
    s += Format("No spur above the noise; SFDR at least %.1f dB (noise-limited)\n", *r.sfdrDb);
  }

  s += ImbalanceText(r);
  return s;
}

// Name and container go through Quoted because they may hold characters that JSON must escape.
// They are also appended directly instead of through Format, so its buffer size does not limit
// them.
std::string JsonReport(const InputInfo& in, const Report& r) {
  std::string s = "{";
  s += "\"input\":" + Quoted(in.name);
  s += ",\"container\":" + Quoted(in.container);
  s += Format(",\"rate\":%d,\"format\":\"%s\"", r.rate,
              std::string(SampleFormatName(in.format)).c_str());
  s += Format(",\"startSeconds\":%.6f,\"seconds\":%.6f,\"frames\":%llu",
              Seconds(in.startFrame, r.rate), Seconds(static_cast<std::int64_t>(r.frames), r.rate),
              static_cast<unsigned long long>(r.frames));
  s += Format(",\"interrupted\":%s", in.interrupted ? "true" : "false");
  s += ",\"peakDbfs\":" + Number(r.peakDbfs, 3) + ",\"headroomDb\":" + Number(r.headroomDb, 3);
  s += Format(",\"clippedSamples\":%llu", static_cast<unsigned long long>(r.clippedSamples));
  // Below the limit the density is null, and the flag and the limit written next say what is known
  // instead.
  s += ",\"noiseFloorDbfsPerHz\":" +
       Number(r.noiseFloorBelowLimit ? std::nullopt : std::optional(r.noiseFloorDbfsPerHz), 2);
  s += Format(",\"noiseFloorBelowFloor\":%s", r.noiseFloorBelowLimit ? "true" : "false");
  s += ",\"noiseFloorLimitDbfsPerHz\":" + Number(r.noiseFloorLimitDbfsPerHz, 2);
  s += ",\"floorDbfs\":" + Number(r.floorDbfs, 2);
  s += ",\"tones\":[";
  for (std::size_t i = 0; i < r.tones.size(); ++i) {
    const auto& t = r.tones[i];
    // The comma goes before every element but the first, so an empty list still gives a valid [].
    s += i ? "," : "";
    // An image under its floor is written as null with imageBelowFloor true, so that a program
    // cannot take the bound for a reading.
    s += "{\"frequencyHz\":" + Number(t.freqHz, 6) + ",\"levelDbfs\":" + Number(t.levelDbfs, 4) +
         ",\"imageDbc\":" + Number(Unless(t.imageDbc, t.imageBelowFloor), 3) +
         Format(",\"imageBelowFloor\":%s", t.imageBelowFloor ? "true" : "false") +
         ",\"gainDb\":" + Number(t.gainDb, 5) + ",\"phaseDeg\":" + Number(t.phaseDeg, 5) + "}";
  }
  s += "],\"pepDbfs\":" + Number(r.pepDbfs, 4);
  s += ",\"imd\":[";
  for (std::size_t i = 0; i < r.imd.size(); ++i) {
    const auto& q = r.imd[i];
    s += i ? "," : "";
    s += Format("{\"order\":%d,\"side\":\"%s\",\"frequencyHz\":", q.order,
                q.upper ? "upper" : "lower") +
         Number(q.freqHz, 6) + ",\"dbc\":" + Number(Unless(q.dbc, q.belowFloor), 3) +
         ",\"dbPep\":" + Number(Unless(q.dbPep, q.belowFloor), 3) +
         Format(",\"belowFloor\":%s", q.belowFloor ? "true" : "false") + "}";
  }
  s += "],\"spur\":";
  s += r.spur ? "{\"frequencyHz\":" + Number(r.spur->freqHz, 3) +
                    ",\"dbc\":" + Number(r.spur->dbc, 3) + "}"
              : "null";
  s += ",\"sfdrDb\":" + Number(r.sfdrDb, 3);
  s += Format(",\"sfdrNoiseLimited\":%s", r.sfdrNoiseLimited ? "true" : "false");
  const auto& im = r.imbalance;
  s += Format(",\"imbalance\":{\"measured\":%s,\"tones\":%d", im.measured ? "true" : "false",
              im.tones);
  // When nothing was measured, the object holds only "measured" and "tones"; readers must check
  // "measured" before looking for the other keys.
  if (im.measured) {
    s += ",\"gainDb\":" + Number(im.gainDb, 5) + ",\"phaseDeg\":" + Number(im.phaseDeg, 5) +
         ",\"skewUs\":" + Number(im.skewUs, 6) + ",\"residualDeg\":" + Number(im.residualDeg, 5) +
         ",\"phaseKind\":" + Quoted(PhaseKindKey(im.kind)) +
         ",\"correction\":{\"gainDb\":" + Number(im.correctGainDb, 5) +
         ",\"phaseDeg\":" + Number(im.correctPhaseDeg, 5) +
         ",\"delayUs\":" + Number(im.correctDelayUs, 6) + "}";
  }
  // The first brace closes the imbalance object, the second the whole report.
  s += "}}\n";
  return s;
}

}  // namespace iqtone::measure
