// iqtone-correct: the program, called by main.
#pragma once

namespace iqtone::correct {

int RunCorrect(int argc, char** argv);

}  // namespace iqtone::correct
