// The sizes of the delay filters' arrays, apart from any code, so the wide fill kernels can
// know them without taking in anything inline.
#pragma once

inline constexpr int kFilterCapacity = 1001;  // at most 1000 taps plus the write position
inline constexpr int kFilterTaps = 101;
