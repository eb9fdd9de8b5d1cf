#include "correct/correct.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "correct/input.h"
#include "correct/live.h"
#include "correct/options.h"
#include "correct/sink.h"
#include "correct/taps.h"
#include "iqtone/version.h"
#include "measure/correctiondesign.h"
#include "measure/loopprofile.h"
#include "measure/widelylinear.h"
#include "render/output.h"
#include "render/sndfile_wav.h"

namespace iqtone::correct {

namespace {

constexpr std::size_t kChunkFrames = 65536;

int Fail(const std::string& line) {
  std::fprintf(stderr, "iqtone-correct: %s\n", line.c_str());
  return 1;
}

std::string Ms(std::size_t frames, std::int32_t rate) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f ms", 1000.0 * static_cast<double>(frames) / rate);
  return b;
}

struct Done {
  std::int64_t frames = 0;
  std::uint64_t clipped = 0;
  double cpuSeconds = 0;
};

SinkFormat SinkFormatFor(const Options& o, const InputInfo& in) {
  SinkFormat f;
  f.rate = in.rate;
  // out.flac from in.wav is a FLAC file, and so is out.flac from raw frames; a name that says no
  // type keeps the input's.
  const int type = o.output == "-" ? 0 : TypeForName(o.output);
  f.raw = o.output == "-" || (in.raw && type == 0);
  f.format = o.outputFormat.value_or(in.format);
  f.sndfileFormat = in.sndfileFormat;
  if (!f.raw && type != 0)
    f.sndfileFormat =
        in.raw ? WithSampleFormat(type, in.format) : InType(in.sndfileFormat, type, in.format);
  if (!f.raw && o.outputFormat)
    f.sndfileFormat = WithSampleFormat(f.sndfileFormat, *o.outputFormat);
  // A WAV file that would pass 4 GiB becomes RF64, as the renderer's do.
  const int major = f.sndfileFormat & SF_FORMAT_TYPEMASK;
  if (!f.raw && in.frames > 0 && (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX)) {
    const int bytes = std::max(1, dsp::BytesPerSample(f.format));
    if (render::NeedsRf64(static_cast<std::uint64_t>(in.frames) * 2 * static_cast<unsigned>(bytes)))
      f.sndfileFormat = SF_FORMAT_RF64 | (f.sndfileFormat & SF_FORMAT_SUBMASK);
  }
  return f;
}

bool WriteFailed(std::string& error) {
  error = Lower(error) + "; check the room and the permissions where the output goes";
  return false;
}

// The stream through the filter into the sink, the filter's delay and its blocks' taken out: the
// output has the input's frames at the input's times.
bool Filter(Input& in, const measure::CorrectionFilter& filter, Sink& sink, Done& done,
            std::string& error) {
  measure::WidelyLinearFilter run(filter.h1, filter.h2);
  std::size_t skip = filter.delayFrames + run.BlockLatency();
  const std::size_t flush = skip;
  std::vector<float> buffer(2 * kChunkFrames);
  std::size_t zeros = 0;  // of the flush, fed so far
  for (;;) {
    long n = 0;
    if (zeros == 0) {
      n = in.Read(buffer.data(), kChunkFrames, error);
      if (n < 0) return false;
      done.frames += n;
    }
    if (n == 0) {  // the end: the last frames come out behind silence
      if (zeros >= flush) break;
      n = static_cast<long>(std::min(kChunkFrames, flush - zeros));
      std::fill(buffer.begin(), buffer.begin() + 2 * n, 0.0f);
      zeros += static_cast<std::size_t>(n);
    }
    run.Process(buffer.data(), buffer.data(), static_cast<std::size_t>(n));
    const std::size_t dropped = std::min(skip, static_cast<std::size_t>(n));
    skip -= dropped;
    if (!sink.Write(buffer.data() + 2 * dropped, static_cast<std::size_t>(n) - dropped, error))
      return WriteFailed(error);
  }
  done.clipped = sink.Clipped();
  return sink.Finish(error) || WriteFailed(error);
}

void Report(const Options& o, const measure::CorrectionFilter& f, const InputInfo* in,
            const Done& done) {
  std::FILE* to = o.output == "-" ? stderr : stdout;
  if (o.json) {
    nlohmann::json j = {{"profile", o.profile},
                        {"direction", measure::CorrectionDirectionName(f.direction)},
                        {"rate", f.rate},
                        {"taps", f.h1.size()},
                        {"filter_delay_frames", f.delayFrames},
                        {"band_hz", {f.bandLowHz, f.bandHighHz}},
                        {"fit_image_dbc", f.fitImageDbc}};
    if (in != nullptr) {
      j["input"] = in->name;
      j["output"] = o.output == "-" ? "standard output" : o.output;
      j["frames"] = done.frames;
      j["clipped_samples"] = done.clipped;
      j["cpu_s"] = done.cpuSeconds;
    }
    if (!o.exportTaps.empty()) {
      j["taps_csv"] = o.exportTaps;
      j["taps_json"] = JsonPathBeside(o.exportTaps);
    }
    std::fprintf(to, "%s\n", j.dump().c_str());
    return;
  }
  const std::string filter = std::to_string(f.h1.size()) + " taps (" +
                             CorrectionDirectionName(f.direction) + "), image of the fit " +
                             std::to_string(static_cast<int>(std::lround(f.fitImageDbc))) +
                             " dBc across " + std::to_string(std::lround(f.bandLowHz)) + ".." +
                             std::to_string(std::lround(f.bandHighHz)) + " Hz";
  if (in != nullptr) {
    std::fprintf(
        to,
        "Corrected %s into %s: %lld frames at %d Hz, %s; the filter's delay of %s is taken out\n",
        in->name.c_str(), o.output == "-" ? "standard output" : o.output.c_str(),
        static_cast<long long>(done.frames), f.rate, filter.c_str(),
        Ms(f.delayFrames, f.rate).c_str());
  }
  if (!o.exportTaps.empty()) {
    std::fprintf(to, "Taps written to %s and %s: %s; delay %zu frames (%s)\n", o.exportTaps.c_str(),
                 JsonPathBeside(o.exportTaps).c_str(), filter.c_str(), f.delayFrames,
                 Ms(f.delayFrames, f.rate).c_str());
  }
}

int ExportTaps(const Options& o, const measure::CorrectionFilter& f, std::string& error) {
  const std::string json = JsonPathBeside(o.exportTaps);
  if (!WriteWholeFile(o.exportTaps, TapsCsv(f), error)) {
    error = "cannot write " + o.exportTaps + ": " + Lower(error) + "; choose another file";
    return 1;
  }
  if (!WriteWholeFile(json, TapsJson(f, o.profile), error)) {
    std::remove(o.exportTaps.c_str());
    error = "cannot write " + json + ": " + Lower(error) + "; choose another file";
    return 1;
  }
  return 0;
}

int Run(const Options& o) {
  const measure::ProfileReading reading = measure::ReadProfile(o.profile, 0);
  if (!reading.profile) {
    return Fail("cannot use the profile " + o.profile + ": " + Lower(reading.error) +
                "; calibrate the loop again (iqtone-calibrate) or give another profile");
  }
  const measure::CalibrationProfile& profile = *reading.profile;
  if (o.live()) return RunLive(o, profile);
  Input in;
  std::string error;
  if (!o.input.empty()) {
    if (!in.Open(o, error)) {
      return Fail("cannot read " + (o.input == "-" ? std::string("standard input") : o.input) +
                  ": " + error);
    }
    if (in.Info().rate != profile.rate) {
      const std::string r = std::to_string(in.Info().rate), p = std::to_string(profile.rate);
      return Fail("cannot correct " + in.Info().name + ": the profile " + o.profile +
                  " was measured at " + p + " Hz and the stream runs at " + r +
                  " Hz; calibrate the loop at " + r + " Hz (iqtone-calibrate --rate " + r +
                  ") or resample the stream to " + p + " Hz");
    }
  }
  // Taps for another program get the least delay; offline the delay is taken out anyway.
  measure::CorrectionDesignLimits limits;
  limits.shortestDelay = !o.exportTaps.empty();
  const measure::CorrectionFilter filter = measure::DesignCorrection(profile, o.direction, limits);
  Done done;
  if (!o.input.empty()) {
    const SinkFormat format = SinkFormatFor(o, in.Info());
    const SinkFormat& f = format;
    if (!format.raw && format.sndfileFormat == 0) {
      return Fail("cannot write " + o.output + ": its type of file holds no " +
                  std::string(dsp::SampleFormatName(f.format)) +
                  " samples; choose another --output-format or another type of file");
    }
    const std::clock_t start = std::clock();
    std::unique_ptr<Sink> sink = OpenSink(o.output, format, error);
    if (!sink)
      return Fail("cannot write " + o.output + ": " + Lower(error) + "; choose another file");
    if (!Filter(in, filter, *sink, done, error)) {
      sink.reset();  // nothing of it stays
      return Fail("stopped correcting " + in.Info().name + ", nothing written: " + error);
    }
    done.cpuSeconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  }
  if (!o.exportTaps.empty() && ExportTaps(o, filter, error) != 0) {
    if (!o.input.empty() && o.output != "-") std::remove(o.output.c_str());
    return Fail(error);
  }
  Report(o, filter, o.input.empty() ? nullptr : &in.Info(), done);
  if (done.clipped > 0) {
    std::fprintf(stderr,
                 "iqtone-correct: %llu samples held at full scale: the correction raised them past "
                 "it; lower the input's level by 1 dB or write --output-format f32\n",
                 static_cast<unsigned long long>(done.clipped));
  }
  return 0;
}

}  // namespace

int RunCorrect(int argc, char** argv) {
  const ParseResult r = ParseCommandLine(argc, argv);
  switch (r.action) {
    case Action::kHelp:
      std::fputs(r.help.c_str(), stdout);
      return 0;
    case Action::kVersion:
      std::printf("iqtone-correct %s\n", IQTONE_VERSION);
      return 0;
    case Action::kError:
      std::fprintf(stderr, "iqtone-correct: %s\n", r.error.c_str());
      return 2;
    case Action::kRun:
      break;
  }
  // A pending temporary is removed on an interrupt; a closed pipe shows as a write error. A live
  // run ends on an interrupt by its own handler, removing its virtual device.
  if (!r.options.live()) render::InstallInterruptCleanup(true, "iqtone-correct");
  return Run(r.options);
}

}  // namespace iqtone::correct
