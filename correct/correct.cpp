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
#include "fileio/output.h"
#include "fileio/riffsize.h"
#include "fileio/utf8.h"
#include "iqtone/version.h"
#include "measure/correctiondesign.h"
#include "measure/loopprofile.h"
#include "measure/widelylinear.h"

namespace iqtone::correct {

namespace {

constexpr std::size_t kChunkFrames = 65536;

int Fail(const std::string& line) {
  std::fprintf(stderr, "iqtone-correct: %s\n", fileio::OneLine(line).c_str());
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
    if (fileio::NeedsRf64(static_cast<std::uint64_t>(in.frames) * 2 * static_cast<unsigned>(bytes)))
      f.sndfileFormat = SF_FORMAT_RF64 | (f.sndfileFormat & SF_FORMAT_SUBMASK);
  }
  return f;
}

// "cannot write PATH: reason" from a writer's error, whether or not the writer named the file.
std::string WriteTrouble(const std::string& path, const std::string& error) {
  const std::string named = "cannot write " + path + ": ";
  std::string why = Lower(error);
  if (why.rfind(named, 0) == 0) why = Lower(why.substr(named.size()));
  return named + why;
}

bool WriteFailed(const std::string& path, std::string& error) {
  error = WriteTrouble(path, error) + "; check the room and the permissions where the output goes";
  return false;
}

// The stream through the filter into the sink, the filter's delay and its blocks' taken out: the
// output has the input's frames at the input's times.
bool Filter(Input& in, const measure::CorrectionFilter& filter, Sink& sink, const std::string& path,
            Done& done, std::string& error) {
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
      return WriteFailed(path, error);
  }
  done.clipped = sink.Clipped();
  return sink.Prepare(error) || WriteFailed(path, error);
}

void Report(const Options& o, const measure::CorrectionFilter& f, const InputInfo* in,
            const Done& done) {
  std::FILE* to = fileio::GoesToStandardOutput(o.output) ? stderr : stdout;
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

// The taps' two files. They are opened before a frame is corrected, so that a target that
// cannot be written stops the run before anything reaches a stream, and put in place with the
// corrected stream, all together or none (fileio::PlaceAll).
class TapsFiles {
 public:
  bool Open(const Options& o, const measure::CorrectionFilter& f, std::string& error) {
    if (o.exportTaps.empty()) return true;
    files_ = {{o.exportTaps, TapsCsv(f)}, {JsonPathBeside(o.exportTaps), TapsJson(f, o.profile)}};
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!outputs_[i].Open(files_[i].target, error)) return Failed(i, error);
    }
    return true;
  }
  // The ones that are regular files (streams: false), or the streams, written and prepared. The
  // streams go last, once nothing else can fail before them.
  bool Write(bool streams, std::string& error) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (outputs_[i].IsStream() != streams) continue;
      const std::string& b = files_[i].bytes;
      if (outputs_[i].Write(b.data(), b.size(), error) != fileio::WriteResult::kOk ||
          !outputs_[i].Prepare(error))
        return Failed(i, error);
    }
    return true;
  }
  void AddTo(std::vector<fileio::Output*>& all) {
    for (std::size_t i = 0; i < files_.size(); ++i) all.push_back(&outputs_[i]);
  }

 private:
  bool Failed(std::size_t i, std::string& error) {
    error = WriteTrouble(files_[i].target, error.empty() ? "the reader went away" : error) +
            "; choose another file";
    return false;
  }
  std::vector<fileio::FileBytes> files_;
  fileio::Output outputs_[2];
};

int Run(const Options& o) {
  const measure::ProfileReading reading = measure::ReadProfile(o.profile, 0);
  if (!reading.profile) {
    // The reader names the file when the file is what failed: then a new calibration would
    // not help, another name would.
    const std::string why = Lower(reading.error);
    if (why.find(o.profile) != std::string::npos)
      return Fail(why + "; check its name, or give another profile (iqtone-calibrate -o)");
    return Fail("cannot use the profile " + o.profile + ": " + why +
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
  TapsFiles taps;
  if (!taps.Open(o, filter, error) || !taps.Write(false, error)) return Fail(error);
  Done done;
  std::unique_ptr<Sink> sink;
  if (!o.input.empty()) {
    const SinkFormat format = SinkFormatFor(o, in.Info());
    const SinkFormat& f = format;
    if (!format.raw && format.sndfileFormat == 0) {
      return Fail("cannot write " + o.output + ": its type of file holds no " +
                  std::string(dsp::SampleFormatName(f.format)) +
                  " samples; choose another --output-format or another type of file");
    }
    const std::clock_t start = std::clock();
    sink = OpenSink(o.output, format, error);
    if (!sink) return Fail(WriteTrouble(o.output, error) + "; choose another file");
    if (!Filter(in, filter, *sink, o.output, done, error))
      return Fail("stopped correcting " + in.Info().name + ", nothing written: " + error);
    done.cpuSeconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  }
  if (!taps.Write(true, error)) return Fail(error);
  std::vector<fileio::Output*> all;
  if (sink) all.push_back(&sink->Output());
  taps.AddTo(all);
  if (!fileio::PlaceAll(all, error)) {
    return Fail("cannot put the files in place, none is: " + Lower(error) +
                "; check the permissions where they go");
  }
  Report(o, filter, o.input.empty() ? nullptr : &in.Info(), done);
  if (const std::string e = fileio::FlushStandardOutput(); !e.empty())
    return Fail(WriteTrouble("standard output", e));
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
      std::fprintf(stderr, "iqtone-correct: %s\n", fileio::OneLine(r.error).c_str());
      return 2;
    case Action::kRun:
      break;
  }
  // A pending temporary is removed on an interrupt; a closed pipe shows as a write error. A live
  // run ends on an interrupt by its own handler, removing its virtual device.
  if (!r.options.live()) fileio::InstallInterruptCleanup("iqtone-correct", true);
  return Run(r.options);
}

}  // namespace iqtone::correct
