// Chooses the block fill kernel once, at the first buffer: the widest one the processor runs.
// The kernels live in their own files, each compiled for its instruction set alone, so the
// default build still runs on any x86-64 (and on ARM, where only the portable one exists).
#include "dsp/fill_kernel.h"

#include <atomic>
#include <cmath>

namespace dspfill {
namespace {

using KernelFn = void (*)(const FillJob&);

bool Supported(Kernel k) {
  switch (k) {
    case Kernel::kPortable:
      return true;
    case Kernel::kAvx2:
#if IQTONE_X86_KERNELS
      // The kernels use no fused multiply-add, so FMA is not asked for.
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
    case Kernel::kAvx512:
#if IQTONE_X86_KERNELS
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
#if IQTONE_X86_KERNELS
    case Kernel::kAvx512:
      return FillAvx512;
    case Kernel::kAvx2:
      return FillAvx2;
#endif
    default:
      return FillPortable;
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
