#!/usr/bin/env bash
# Fuzzes the SCPI command language with libFuzzer (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) for SECONDS (default 20), starting from the corpus in the
# repository (tests/remote/scpi-corpus, only read). What it finds new stays in
# build-fuzz/scpi-corpus; a crashing input is saved as build-fuzz/scpi-crash-* and fails the run.
#   scripts/fuzz-scpi.sh [SECONDS]        e.g. scripts/fuzz-scpi.sh 3600 for an hour
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build=${IQTONE_FUZZ_BUILD_DIR:-$top/build-fuzz}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DIQTONE_FUZZ=ON \
  -DIQTONE_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target scpi_fuzzer
mkdir -p "$build/scpi-corpus"
# One job: the machine's other core is left to whatever runs beside it.
"$build/tests/remote/scpi_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$build/scpi-crash-" \
  "$build/scpi-corpus" "$top/tests/remote/scpi-corpus"
