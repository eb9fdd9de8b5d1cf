// The block fill kernel for the baseline of the target (SSE2 on x86-64, NEON on ARM).
#include "dsp/fill_kernel.h"

#define FK_NS fill_portable
#define FK_W 2
#define FK_STORE 0
#include "dsp/fill_kernel_body.inc"

void dspfill::FillPortable(const FillJob& job) { fill_portable::Fill(job); }
