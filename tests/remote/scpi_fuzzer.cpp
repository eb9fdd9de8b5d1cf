// libFuzzer target for the SCPI language: any bytes, cut into lines as the socket server cuts
// them, go through a session on the stand-in instrument. Besides the sanitizers' findings it
// checks what every client relies on: answers come as whole lines, the error queue stays
// bounded, and a waiting command always finishes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote/scpi/session.h"
#include "tests/remote/scpi_test_instrument.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using iqtone::scpi::Session;
  iqtone::scpi::Bench bench;
  bench.waitsLeft = size % 3;
  Session session(bench.tree);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    session.Run(input.substr(0, end));
    for (int i = 0; session.Waiting(); ++i) {
      if (i > 10) std::abort();  // the stand-in never waits that long
      session.Resume();
    }
    const std::string out = session.TakeOutput();
    if (!out.empty() && out.back() != '\n') std::abort();
    if (session.Errors().Count() > iqtone::scpi::ErrorQueue::kCapacity) std::abort();
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  while (session.Errors().Count() > 0) {
    if (session.Errors().Next().empty()) std::abort();
  }
  return 0;
}
