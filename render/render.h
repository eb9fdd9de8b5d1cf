// The iqtone-render program: the synthesizer's stream, from a zero state, into a file.
#pragma once

namespace iqtone::render {

// Runs the whole program and returns its exit status: 0 done, 1 output failure, 2 bad command
// line. Installs signal handlers that end the process, so it runs once per process.
int RunRenderer(int argc, const char* const* argv);

}  // namespace iqtone::render
