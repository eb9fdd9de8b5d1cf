#include "render/render.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/precise.h"
#include "dsp/synth.h"
#include "fileio/output.h"
#include "fileio/utf8.h"
#include "iqtone/version.h"
#include "measure/loopprofile.h"
#include "render/options.h"
#include "render/progress.h"
#include "render/sndfile_wav.h"
#include "render/wav.h"

namespace iqtone::render {

namespace {

// The window's buffer: the classic stream is filled in the same steps as when it plays.
constexpr std::int32_t kBufferBytes = 22000;
// The precise stream's steps; its output does not depend on them.
constexpr std::size_t kPreciseFrames = 4096;

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "iqtone-render: %s\n", fileio::OneLine(message).c_str());
  return status;
}

// Settings and filters apply from the very first frame: phases at 0, delay lines empty.
std::unique_ptr<dsp::TwoToneSynth> StartSynthesizer(const Options& o) {
  auto synth = std::make_unique<dsp::TwoToneSynth>();
  ToneState& tones = synth->Tones();
  tones.freq1 = o.f1;
  tones.ampl1 = o.a1;
  tones.freq2 = o.f2;
  tones.ampl2 = o.a2;
  synth->Design(o.delay, kSampleRate);
  return synth;
}

// Fills the buffer with at least the frames asked for and returns how many it made.
using Source = std::function<std::size_t(std::uint8_t* buffer, std::size_t frames)>;

// A classic step fills the window's whole buffer, of which the last step may write only a part;
// the precise synthesizer makes just the frames asked for, so that its clip count covers exactly
// the output.
struct Generator {
  std::unique_ptr<dsp::TwoToneSynth> classic;
  std::optional<dsp::PreciseSynth> precise;
  Source fill;
  std::size_t stepFrames = 0;

  explicit Generator(const Options& o) {
    if (o.precise) {
      precise.emplace(o.settings);
      stepFrames = kPreciseFrames;
      fill = [this](std::uint8_t* buffer, std::size_t frames) {
        precise->Fill(buffer, frames);
        return frames;
      };
    } else {
      classic = StartSynthesizer(o);
      stepFrames = kBufferBytes / kBytesPerFrame;
      fill = [this](std::uint8_t* buffer, std::size_t) {
        std::int32_t size = kBufferBytes;
        classic->Fill(buffer, size);
        return static_cast<std::size_t>(size / kBytesPerFrame);
      };
    }
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  void ReportClipped() const {
    if (!precise) return;
    if (const std::uint64_t n = precise->ClippedSamples(); n > 0) {
      std::fprintf(stderr, "iqtone-render: %" PRIu64 " samples clipped (held at full scale)\n", n);
    }
  }
};

// What the command line asks for besides a render, as the exit status; empty for a render.
std::optional<int> Answer(const ParseResult& parsed) {
  switch (parsed.action) {
    case Action::kHelp:
      std::fputs(UsageText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Action::kVersion:
      std::printf("iqtone-render %s\n", IQTONE_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Action::kError:
      return Fail(2, parsed.error);
    case Action::kRender:
      break;
  }
  return std::nullopt;
}

// The classic file within the size a plain WAV header can state keeps its own header, written
// before the audio, which any target (a FIFO too) can take; everything else is libsndfile's,
// which states the sizes at the end. Returns the exit status of a failure, or empty.
std::optional<int> StartFile(const Options& o, std::int32_t rate, dsp::SampleFormat format,
                             Output& out, std::optional<SndfileWav>& wav) {
  std::string error;
  if (o.fileType == FileType::kRaw) return std::nullopt;  // the frames alone, as on -o -
  if (!o.precise && o.frames <= kMaxWavFrames && o.fileType == FileType::kWav) {
    const auto header = MakeWavHeader(o.frames);
    if (out.Write(header.data(), header.size(), error) != WriteResult::kOk) return Fail(1, error);
    return std::nullopt;
  }
  if (!out.CanRewrite()) {
    out.Discard();
    return Fail(1, "cannot write " + o.output + ": this " + std::string(FileTypeName(o.fileType)) +
                       " file gets its sizes at the end, which a FIFO or pipe cannot take; give "
                       "a regular file, or -o - for raw audio");
  }
  wav.emplace();
  if (!wav->Open(out, rate, format, o.frames, o.fileType, error)) {
    out.Discard();
    return Fail(1, error);
  }
  return std::nullopt;
}

// Writes the frames, step by step, and finishes the file; returns the exit status.
int Stream(const Options& o, std::int32_t rate, std::size_t bytesPerFrame, Generator& gen,
           Output& out, std::optional<SndfileWav>& wav) {
  std::vector<std::uint8_t> buffer(
      std::max<std::size_t>(kBufferBytes, kPreciseFrames * bytesPerFrame));
  std::string error;
  Progress progress(STDERR_FILENO, o.frames, rate);
  std::int64_t done = 0;
  while (done < o.frames) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(o.frames - done, static_cast<std::int64_t>(gen.stepFrames)));
    const std::size_t got = std::min(gen.fill(buffer.data(), want), want);
    const std::size_t bytes = got * bytesPerFrame;
    const WriteResult result =
        wav ? wav->Write(buffer.data(), bytes, error) : out.Write(buffer.data(), bytes, error);
    if (result == WriteResult::kClosed) {
      // The reader took what it wanted (say "| head -c 1000"): a normal end.
      gen.ReportClipped();
      return 0;
    }
    if (result == WriteResult::kFailed) {
      progress.Clear();
      wav.reset();
      out.Discard();
      return Fail(1, error);
    }
    done += static_cast<std::int64_t>(got);
    progress.Update(done);
  }
  progress.Clear();
  if (wav && !wav->Close(error)) {
    out.Discard();
    return Fail(1, error);
  }
  if (!out.Finish(error)) return Fail(1, error);
  gen.ReportClipped();
  return 0;
}

// Reads the profile into the settings' correction; the exit status of a profile that cannot be
// used (before anything is written), or empty.
std::optional<int> ApplyProfile(Options& o) {
  if (o.profile.empty()) return std::nullopt;
  const measure::ProfileReading read = measure::ReadProfile(o.profile, o.settings.rate);
  if (!read.profile) {
    // The reader's line names the file when the file is what failed.
    std::string line = read.error;
    if (!line.empty()) line[0] = static_cast<char>(std::tolower(line[0]));
    if (line.find(o.profile) == std::string::npos) line = o.profile + ": " + line;
    return Fail(1, line);
  }
  o.settings.correction = measure::CorrectionFrom(*read.profile);
  return std::nullopt;
}

}  // namespace

int RunRenderer(int argc, const char* const* argv) {
  const ParseResult parsed = ParseCommandLine(argc, argv);
  if (const std::optional<int> status = Answer(parsed)) return *status;
  Options o = parsed.options;
  const bool toStdout = o.output == "-";
  if (toStdout && ::isatty(STDOUT_FILENO) == 1) {
    return Fail(2,
                "-o - writes raw audio, which a terminal cannot show; redirect standard "
                "output or give -o FILE.wav");
  }
  if (const std::optional<int> status = ApplyProfile(o)) return *status;
  const std::int32_t rate = o.precise ? o.settings.rate : kSampleRate;
  const dsp::SampleFormat format = o.precise ? o.settings.format : dsp::SampleFormat::kS16;
  const auto bytesPerFrame = static_cast<std::size_t>(2 * dsp::BytesPerSample(format));

  fileio::InstallInterruptCleanup("iqtone-render", toStdout);
  Output out;
  std::string error;
  if (!out.Open(o.output, error)) return Fail(1, error);
  std::optional<SndfileWav> wav;
  if (!toStdout) {
    if (const std::optional<int> status = StartFile(o, rate, format, out, wav)) return *status;
  }
  Generator gen(o);
  return Stream(o, rate, bytesPerFrame, gen, out, wav);
}

}  // namespace iqtone::render
