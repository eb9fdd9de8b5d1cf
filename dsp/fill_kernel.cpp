// The block fill kernel, compiled for the baseline of the target and, on x86-64, also for AVX2 and
// AVX-512; the widest one the processor runs is chosen once, at the first buffer. The default
// build therefore still runs on any x86-64 (and on ARM, where only the portable one exists).
#include "dsp/fill_kernel.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define IQTONE_FILL_X86_CLONES 1
#include <immintrin.h>
#else
#define IQTONE_FILL_X86_CLONES 0
#endif

#define FK_NS fill_portable
#define FK_W 2
#define FK_STORE 0
#include "dsp/fill_kernel_body.inc"
#undef FK_NS
#undef FK_W
#undef FK_STORE

#if IQTONE_FILL_X86_CLONES
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#define FK_NS fill_avx2
#define FK_W 4
#define FK_STORE 1
#include "dsp/fill_kernel_body.inc"
#undef FK_NS
#undef FK_W
#undef FK_STORE
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f,avx512dq,avx512vl,avx512bw")
#define FK_NS fill_avx512
#define FK_W 8
#define FK_STORE 2
#include "dsp/fill_kernel_body.inc"
#undef FK_NS
#undef FK_W
#undef FK_STORE
#pragma GCC pop_options
#endif

namespace dspfill {
namespace {

using KernelFn = void (*)(const FillJob&);

bool Supported(Kernel k) {
  switch (k) {
    case Kernel::kPortable:
      return true;
    case Kernel::kAvx2:
#if IQTONE_FILL_X86_CLONES
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
      return false;
#endif
    case Kernel::kAvx512:
#if IQTONE_FILL_X86_CLONES
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512bw");
#else
      return false;
#endif
  }
  return false;
}

KernelFn FunctionOf(Kernel k) {
  switch (k) {
#if IQTONE_FILL_X86_CLONES
    case Kernel::kAvx512:
      return fill_avx512::Fill;
    case Kernel::kAvx2:
      return fill_avx2::Fill;
#endif
    default:
      return fill_portable::Fill;
  }
}

Kernel Widest() {
  for (Kernel k : {Kernel::kAvx512, Kernel::kAvx2}) {
    if (Supported(k)) return k;
  }
  return Kernel::kPortable;
}

// -1 until the first use picks one.
std::atomic<int> chosen{-1};

Kernel Current() {
  int k = chosen.load(std::memory_order_relaxed);
  if (k < 0) {
    k = static_cast<int>(Widest());
    chosen.store(k, std::memory_order_relaxed);
  }
  return static_cast<Kernel>(k);
}

}  // namespace

Kernel ActiveKernel() { return Current(); }

bool SelectKernel(Kernel k) {
  if (!Supported(k)) return false;
  chosen.store(static_cast<int>(k), std::memory_order_relaxed);
  return true;
}

const char* KernelName(Kernel k) {
  switch (k) {
    case Kernel::kPortable:
      return "portable";
    case Kernel::kAvx2:
      return "avx2";
    case Kernel::kAvx512:
      return "avx512";
  }
  return "?";
}

void RunActiveKernel(const FillJob& job) {
  // sin and cos at phase t * 2^(32 - kTableBits), from long double and rounded once: 16 KB,
  // small enough to stay in the first-level cache beside the filters.
  struct Table {
    double sin[1 << kTableBits];
    double cos[1 << kTableBits];
    Table() {
      for (int t = 0; t < (1 << kTableBits); ++t) {
        const long double theta = static_cast<long double>(t) *
                                  static_cast<long double>(1u << (32 - kTableBits)) * 6.28L /
                                  4294967295.0L;
        sin[t] = static_cast<double>(std::sin(theta));
        cos[t] = static_cast<double>(std::cos(theta));
      }
    }
  };
  static const Table table;
  FillJob j = job;
  j.sinTable = table.sin;
  j.cosTable = table.cos;
  FunctionOf(Current())(j);
}

}  // namespace dspfill
