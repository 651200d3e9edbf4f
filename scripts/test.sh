#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the normal build, the build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the bounded fuzzing runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
jobs=$(nproc)

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$jobs"
echo "== tests"
(cd build && ctest --output-on-failure -j "$jobs")

echo "== build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKORRINET_SANITIZE=ON > /dev/null
cmake --build build-asan -j "$jobs"
echo "== tests with AddressSanitizer and UndefinedBehaviorSanitizer"
(cd build-asan && ASAN_OPTIONS=abort_on_error=0:detect_leaks=0 \
   UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j "$jobs")

# The threads of a play run: only the play, first-frame and seek-storm suites (and the host they
# start) are built and run under ThreadSanitizer; the decoders run single-threaded, so FFmpeg, which is not
# instrumented, starts no threads of its own.
echo "== build with ThreadSanitizer"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORRINET_TSAN=ON > /dev/null
cmake --build build-tsan -j "$jobs" --target test_play_mode test_first_frame test_seek_storm korrinet_dec
echo "== play tests with ThreadSanitizer"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
   ctest --output-on-failure -j "$jobs" -R '^(FirstFrame|ScriptedPlay|PlayRun|SeekStorm)')

if compgen -G "tests/fuzz_*.cpp" > /dev/null; then
  echo "== fuzzing"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DKORRINET_FUZZ=ON > /dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzzers
  for target in build-fuzz/fuzz/fuzz_*; do
    name=$(basename "$target")
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    seconds=${KORRINET_FUZZ_SECONDS:-30}
    echo "-- $name for ${seconds}s"
    log="build-fuzz/$name.log"
    # A finding ends the run with the whole report; the input that caused it is kept beside the log.
    if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="build-fuzz/$name-" \
         "$corpus" > "$log" 2>&1; then
      cat "$log"
      echo "$name failed; the input is in build-fuzz/$name-*"
      exit 1
    fi
    tail -n 5 "$log"
  done
fi
