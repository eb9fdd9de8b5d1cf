// The precise synthesizer's loops for the baseline of the target (SSE2 on x86-64, NEON on ARM).
#define PK_ISA 0
#define PK_W 2
#include "dsp/precise_kernel_body.inc"

namespace iqtone::dsp::precise_kernel {

void OscillatePortable(const OscJob& job, double* left, double* right) {
  Oscillate(job, left, right);
}

std::uint64_t QuantizePortable(const QuantizeJob& job) { return Quantize(job); }

}  // namespace iqtone::dsp::precise_kernel
