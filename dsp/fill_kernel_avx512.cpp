// The block fill kernel for AVX-512 (F, DQ, VL, BW); this file alone is compiled with those flags.
#include <immintrin.h>

#include "dsp/fill_kernel_job.h"

#define FK_NS fill_avx512
#define FK_W 8
#define FK_STORE 2
#include "dsp/fill_kernel_body.inc"

void dspfill::FillAvx512(const FillJob& job) { fill_avx512::Fill(job); }
