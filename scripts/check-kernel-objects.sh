#!/usr/bin/env bash
# Checks the signal library's object files for what the per-instruction-set kernel files promise:
# only the AVX2 and AVX-512 kernel files hold wide instructions, none holds a fused multiply-add
# (the AVX2 kernels must run on a processor without FMA), and a wide file makes nothing visible to
# the linker but its kernel entry points, so no inline or template code compiled for a wide unit
# can be picked for a baseline caller.
#   check-kernel-objects.sh OBJECT...   (an argument may also be a ;-separated list, as CMake
#                                        passes $<TARGET_OBJECTS:...>)
set -eu
objects=()
for arg in "$@"; do
  IFS=';' read -r -a parts <<<"$arg"
  objects+=("${parts[@]}")
done
status=0
fail() {
  echo "$1: $2" >&2
  status=1
}
for obj in "${objects[@]}"; do
  name=$(basename "$obj")
  code=$(objdump -d --no-show-raw-insn "$obj")
  if grep -Eq 'vfn?m(add|sub)' <<<"$code"; then fail "$name" "fused multiply-add"; fi
  case $name in
  *_avx512.*) wide=avx512 ;;
  *_avx2.*) wide=avx2 ;;
  *) wide= ;;
  esac
  if [ -z "$wide" ] && grep -Eq '%[yz]mm' <<<"$code"; then fail "$name" "wide registers outside a kernel file"; fi
  if [ "$wide" = avx2 ] && grep -q '%zmm' <<<"$code"; then fail "$name" "AVX-512 registers in the AVX2 file"; fi
  if [ -n "$wide" ]; then
    # External definitions (T, D, B, R, weak W/V, unique u) other than the kernel entry points.
    extra=$(nm -C --defined-only "$obj" | awk '$2 ~ /^[TDBRWVu]$/' |
      grep -Ev '(Fill|Oscillate|Quantize)(Avx2|Avx512)\(' || true)
    if [ -n "$extra" ]; then fail "$name" "visible symbols besides the kernels: $extra"; fi
  fi
done
[ ${#objects[@]} -gt 0 ] || fail "check-kernel-objects.sh" "no object files given"
exit $status
