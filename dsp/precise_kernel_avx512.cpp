// The precise synthesizer's loops for AVX-512 (F, DQ, VL, BW); this file alone is compiled with
// those flags.
#define PK_ISA 2
#define PK_W 8
#include "dsp/precise_kernel_body.inc"

namespace iqtone::dsp::precise_kernel {

void OscillateAvx512(const OscJob& job, double* left, double* right) {
  Oscillate(job, left, right);
}

std::uint64_t QuantizeAvx512(const QuantizeJob& job) { return Quantize(job); }

}  // namespace iqtone::dsp::precise_kernel
