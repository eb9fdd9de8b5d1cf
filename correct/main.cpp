/*
 * Hands the command line to RunCorrect, whose result becomes the exit status.
 */
#include "correct/correct.h"

int main(int argc, char** argv) { return iqtone::correct::RunCorrect(argc, argv); }
