#!/usr/bin/env bash
# Fuzzes every reader of outside input with libFuzzer (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer), SECONDS (default 20) each, one after the other:
#   scpi      the SCPI command language           (tests/remote/scpi-corpus)
#   instrument the real instrument's SCPI handlers  (tests/remote/instrument-corpus)
#   profile   the calibration profile's reader    (tests/measure/profile-corpus)
#   input     iqtone-analyze's file and raw reader (tests/analyze/input-corpus)
#   settings  the settings file the window reads  (tests/panel/settings-corpus)
#   socket    the remote control's socket layer    (tests/remote/socket-corpus)
#   writer    the shared writer, every kind of target (tests/fileio/writer-corpus)
#   cli       the programs' command lines          (tests/cli/cli-corpus)
#   calibrate iqtone-calibrate's reader and fit     (tests/calibrate/calibrate-corpus)
# A target with a dictionary (tests/<area>/<name>.dict: the words its input is made of) gets it.
# Each starts from its corpus in the repository (only read); what it finds new stays in
# build-fuzz/<name>-corpus, and a crashing input is saved as build-fuzz/<name>-crash-* and fails
# the run (after the other targets have had their turn).
#   scripts/fuzz.sh [SECONDS] [NAME...]     e.g. scripts/fuzz.sh 3600 profile for an hour of one
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
build=${IQTONE_FUZZ_BUILD_DIR:-$top/build-fuzz}

# name, the target's folder under tests/, the longest input tried
targets=(
  "scpi remote 4096"
  "instrument remote 4096"
  "profile measure 65536"
  "input analyze 65536"
  "settings panel 4096"
  "socket remote 4096"
  "writer fileio 4096"
  "cli cli 1024"
  "calibrate calibrate 65536"
)
chosen=("$@")
if [ ${#chosen[@]} -eq 0 ]; then
  for t in "${targets[@]}"; do chosen+=("${t%% *}"); done
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DIQTONE_FUZZ=ON \
  -DIQTONE_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
for name in "${chosen[@]}"; do
  known=no
  for t in "${targets[@]}"; do [ "${t%% *}" = "$name" ] && known=yes; done
  if [ $known = no ]; then
    echo "fuzz.sh: no fuzz target named $name (scpi, instrument, profile, input, settings, socket, writer, cli, calibrate)" >&2
    exit 2
  fi
done
builds=()
for name in "${chosen[@]}"; do builds+=("${name}_fuzzer"); done
cmake --build "$build" --target "${builds[@]}"

failed=()
for t in "${targets[@]}"; do
  read -r name area maxlen <<<"$t"
  case " ${chosen[*]} " in *" $name "*) ;; *) continue ;; esac
  mkdir -p "$build/$name-corpus"
  echo "== $name: ${seconds} s"
  # Leaks of third-party libraries a target reaches, by their names (tests/<area>/<name>-leaks.supp).
  leaks=$top/tests/$area/$name-leaks.supp
  lsan=${LSAN_OPTIONS:-}
  [ -f "$leaks" ] && lsan="suppressions=$leaks${lsan:+:$lsan}"
  dict=()
  [ -f "$top/tests/$area/$name.dict" ] && dict=(-dict="$top/tests/$area/$name.dict")
  # One job: the machine's other core is left to whatever runs beside it.
  LSAN_OPTIONS=$lsan "$build/tests/$area/${name}_fuzzer" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 \
    "${dict[@]}" -print_final_stats=1 -artifact_prefix="$build/$name-crash-" \
    "$build/$name-corpus" "$top/tests/$area/$name-corpus" || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: ${failed[*]} found a fault; the input is in $build" >&2
  exit 1
fi
