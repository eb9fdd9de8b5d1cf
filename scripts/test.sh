#!/usr/bin/env bash
# Installs what is missing (scripts/deps.sh test), builds everything and runs every test, in three
# passes:
#   1. the full suite (build-test). The tests that need sound run twice, once against a private
#      PulseAudio server and once against a private PipeWire with its PulseAudio service, each
#      started and stopped by CTest around its tests (scripts/pulse-test-server.sh and
#      scripts/pipewire-test-server.sh; labels "pulse" and "pipewire"); the JACK backend's run
#      against a private jackd (scripts/jack-test-server.sh; label "jack") and PipeWire's JACK
#      service on the private PipeWire (labels "pipewire" and "jack"); the window tests run on
#      Qt's offscreen platform or a private Xvfb. The tests of playback through ALSA without a
#      server (label "alsa") need no card: they give ALSA a private configuration whose default
#      device is a stand-in card built with the tests. The sound tests (those too) run after the
#      rest has run in parallel, one at a time on each server (and on the stand-in card), side by
#      side across them;
#   then the Debian package is built and checked (scripts/check-package.sh), and the fuzzers of
#   the readers of outside input (the SCPI command language, the calibration profile, the
#   analyzer's file and raw reader, the settings file) run for 15 seconds each (clang,
#   build-fuzz);
#   2. everything labelled "sanitize" again under AddressSanitizer and UndefinedBehaviorSanitizer
#      (build-asan): the signal chain, the engine, the window and the sound tests on both servers
#      and on ALSA;
#   3. the engine, sound, remote-control window, remote input and bench calibration tests (label
#      "tsan") under ThreadSanitizer (build-tsan), again one at a time on each server.
# A sound server that cannot start fails its tests; nothing is skipped.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${IQTONE_TEST_BUILD_DIR:-$top/build-test}
asan=${IQTONE_ASAN_BUILD_DIR:-$top/build-asan}
tsan=${IQTONE_TSAN_BUILD_DIR:-$top/build-tsan}
jobs=$(nproc)

"$top/scripts/deps.sh" test
export QT_QPA_PLATFORM=offscreen

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIQTONE_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
# The sound tests play in real time against servers that are not real-time here: run beside a
# busy test on the other core, a server or the stream can miss its deadline and the recording
# shows a gap that is nobody's fault. So everything else runs in parallel first, then the sound
# tests, each server's (and the stand-in card's) one at a time (their RESOURCE_LOCK): a sound
# test mostly waits for the clock, so one of each server's side by side keep up.
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE sound
# A server that is not scheduled in real time misses a graph cycle now and then (PipeWire logs
# "client too slow" for the recorder and the player alike), and the recording of a test that
# meets one lacks that cycle through no fault of the program. Such a test runs once more; a fault
# of the program's fails both times.
sound_retry=(--repeat until-pass:2)
ctest --test-dir "$build" --output-on-failure -j "$jobs" "${sound_retry[@]}" -L sound

# The Debian package, from its own Release build of the programs: lintian, the AppStream and
# desktop-entry validators, and the unpacked programs run from a temporary root.
"$top/scripts/check-package.sh"

# A short run of every fuzzer (clang, build-fuzz), a minute in all; scripts/fuzz.sh runs them
# longer.
"$top/scripts/fuzz.sh" 15 >"$top/build-fuzz.log" 2>&1 || {
  tail -40 "$top/build-fuzz.log"
  exit 1
}

cmake -S "$top" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DIQTONE_SANITIZE=ON \
  -DIQTONE_BUILD_BENCH=OFF >/dev/null
cmake --build "$asan" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir "$asan" --output-on-failure -j "$jobs" -L sanitize -LE sound
ctest --test-dir "$asan" --output-on-failure -j "$jobs" "${sound_retry[@]}" -L sanitize -L sound
unset ASAN_OPTIONS UBSAN_OPTIONS

cmake -S "$top" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DIQTONE_TSAN=ON \
  -DIQTONE_BUILD_BENCH=OFF >/dev/null
cmake --build "$tsan" -j "$jobs" --target audio_engine_tests audio_sound_tests audio_alsa_tests \
  remote_window_tests remote_input_tests bench_calibrate_tests bench_linearity_tests
# libpulse is not built with ThreadSanitizer: it hands memory between the caller's thread and its
# own main-loop thread through lock-free queues that ThreadSanitizer cannot see, and would be
# reported as racing with itself. Accesses made inside such libraries are not checked; ours are,
# and locks taken anywhere still count.
TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$tsan" --output-on-failure -j "$jobs" "${sound_retry[@]}" -L tsan
