// The precise synthesizer's loops for AVX2; this file alone is compiled with -mavx2 (and without
// -mfma: the loops use no fused multiply-add, so a processor with AVX2 and no FMA runs them).
#define PK_ISA 1
#define PK_W 4
#include "dsp/precise_kernel_body.inc"

namespace iqtone::dsp::precise_kernel {

void OscillateAvx2(const OscJob& job, double* left, double* right) { Oscillate(job, left, right); }

std::uint64_t QuantizeAvx2(const QuantizeJob& job) { return Quantize(job); }

}  // namespace iqtone::dsp::precise_kernel
