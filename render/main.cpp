/*
 * Hands the command line to RunRenderer and returns its result as the exit code.
 */
#include "render/render.h"

int main(int argc, char** argv) { return iqtone::render::RunRenderer(argc, argv); }
