// libFuzzer target for the command lines of iqtone-render, iqtone-analyze and iqtone-calibrate:
// the input is cut at NUL bytes into arguments and handed to each program's parser. Besides the
// sanitizers' findings it checks the parsers' promises: an error is one line, and whatever is
// accepted holds finite numbers within the options' ranges.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "analyze/options.h"
#include "calibrate/options.h"
#include "fileio/utf8.h"
#include "render/options.h"

namespace {

// Which promise broke, said before the abort.
void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "cli_fuzzer: %s\n", what);
  std::abort();
}

// An error as the program prints it: one line of valid UTF-8, whatever bytes the arguments held.
bool OneLine(const std::string& error) {
  const std::string shown = iqtone::fileio::OneLine(error);
  return !shown.empty() && shown.find('\n') == std::string::npos &&
         iqtone::fileio::IsValidUtf8(shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"program"};
  std::string arg;
  for (std::size_t i = 0; i < size && args.size() < 32; ++i) {
    if (data[i] == 0) {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += static_cast<char>(data[i]);
    }
  }
  if (!arg.empty()) args.push_back(arg);
  std::vector<const char*> argv;
  std::vector<std::string_view> views;
  for (const std::string& a : args) {
    argv.push_back(a.c_str());
    views.push_back(a);
  }
  const int argc = static_cast<int>(argv.size());

  const auto render = iqtone::render::ParseCommandLine(argc, argv.data());
  if (render.action == iqtone::render::Action::kError) {
    Check(OneLine(render.error), "iqtone-render's error is one line");
  }
  const auto fromViews =
      iqtone::render::ParseCommandLine(std::span<const std::string_view>(views).subspan(1));
  Check(fromViews.action == render.action, "iqtone-render parses both forms alike");

  const auto analyze = iqtone::analyze::ParseCommandLine(argc, argv.data());
  if (analyze.action == iqtone::analyze::Action::kError) {
    Check(OneLine(analyze.error), "iqtone-analyze's error is one line");
  } else if (analyze.action == iqtone::analyze::Action::kAnalyze) {
    const auto& o = analyze.options;
    Check(std::isfinite(o.start) && o.start >= 0, "--start is finite");
    Check(!o.seconds || (std::isfinite(*o.seconds) && *o.seconds > 0), "--seconds is finite");
  }

  const auto calibrate = iqtone::calibrate::ParseCommandLine(argc, argv.data());
  if (calibrate.action == iqtone::calibrate::Action::kError) {
    Check(OneLine(calibrate.error), "iqtone-calibrate's error is one line");
  } else if (calibrate.action == iqtone::calibrate::Action::kRun) {
    Check(std::isfinite(calibrate.options.levelDbfs) && std::isfinite(calibrate.options.targetDbc),
          "--level and --target are finite");
  }
  return 0;
}
