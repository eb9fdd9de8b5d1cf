#include "render/render.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dsp/dspfil.h"
#include "dsp/synth.h"
#include "render/options.h"
#include "render/output.h"
#include "render/progress.h"
#include "render/version.h"
#include "render/wav.h"

namespace iqtone::render {

namespace {

// The window's buffer: the stream is filled in the same steps as when it plays.
constexpr std::int32_t kBufferBytes = 22000;

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "iqtone-render: %s\n", message.c_str());
  return status;
}

// Settings and filters apply from the very first frame: phases at 0, delay lines empty.
void StartSynthesizer(const Options& o) {
  toneState = ToneState{};
  toneState.freq1 = o.f1;
  toneState.ampl1 = o.a1;
  toneState.freq2 = o.f2;
  toneState.ampl2 = o.a2;
  std::memset(dline1, 0, sizeof dline1);
  std::memset(dline2, 0, sizeof dline2);
  DesignFilterPair(o.delay, kSampleRate, coef1, coef2);
}

}  // namespace

int RunRenderer(int argc, const char* const* argv) {
  const ParseResult parsed = ParseCommandLine(argc, argv);
  switch (parsed.action) {
    case Action::kHelp:
      std::fputs(UsageText().c_str(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Action::kVersion:
      std::printf("iqtone-render %s\n", IQTONE_RENDER_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case Action::kError:
      return Fail(2, parsed.error);
    case Action::kRender:
      break;
  }
  const Options& o = parsed.options;
  const bool toStdout = o.output == "-";
  if (toStdout && ::isatty(STDOUT_FILENO) == 1) {
    return Fail(2,
                "-o - writes raw audio, which a terminal cannot show; redirect standard "
                "output or give -o FILE.wav");
  }

  InstallInterruptCleanup(toStdout);
  Output out;
  std::string error;
  if (!out.Open(o.output, error)) return Fail(1, error);
  if (!toStdout) {
    const auto header = MakeWavHeader(o.frames);
    if (out.Write(header.data(), header.size(), error) != WriteResult::kOk) {
      return Fail(1, error);
    }
  }

  StartSynthesizer(o);
  std::vector<std::uint8_t> buffer(kBufferBytes);
  Progress progress(STDERR_FILENO, o.frames);
  std::int64_t done = 0;
  while (done < o.frames) {
    std::int32_t size = kBufferBytes;
    FillTwoToneBuffer(buffer.data(), size);
    const std::int64_t frames = std::min<std::int64_t>(size / kBytesPerFrame, o.frames - done);
    const WriteResult result =
        out.Write(buffer.data(), static_cast<std::size_t>(frames * kBytesPerFrame), error);
    if (result == WriteResult::kClosed) {
      // The reader took what it wanted (say "| head -c 1000"): a normal end.
      return 0;
    }
    if (result == WriteResult::kFailed) {
      progress.Clear();
      out.Discard();
      return Fail(1, error);
    }
    done += frames;
    progress.Update(done);
  }
  progress.Clear();
  if (!out.Finish(error)) return Fail(1, error);
  return 0;
}

}  // namespace iqtone::render
