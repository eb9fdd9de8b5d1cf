// The block fill kernel for AVX2; this file alone is compiled with -mavx2 (and without -mfma:
// the kernel uses no fused multiply-add, so a processor with AVX2 and no FMA runs it).
#include <immintrin.h>

#include "dsp/fill_kernel_job.h"

#define FK_NS fill_avx2
#define FK_W 4
#define FK_STORE 1
#include "dsp/fill_kernel_body.inc"

void dspfill::FillAvx2(const FillJob& job) { fill_avx2::Fill(job); }
