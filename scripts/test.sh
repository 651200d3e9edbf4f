#!/usr/bin/env bash
# Installs what is missing, checks that every C++ file follows .clang-format, then builds and
# runs every test: the normal build, the build under AddressSanitizer and
# UndefinedBehaviorSanitizer, the play test executables under ThreadSanitizer, and the bounded
# fuzzing runs.
# Each stage prints its time; the last lines are a table of the stages and one line saying whether
# all passed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

stage_names=()
stage_seconds=()
current_stage=
started=$SECONDS
# Set by the last line only: a run that a failure or a signal ends early never reads as passed.
finished=0

minutes() { printf "%dm%02ds" $(( $1 / 60 )) $(( $1 % 60 )); }

# Runs the rest of the arguments as the stage named $1 and records its time.
stage() {
  local name=$1 start=$SECONDS
  shift
  current_stage=$name
  echo "== $name"
  "$@"
  stage_names+=("$name")
  stage_seconds+=($(( SECONDS - start )))
  current_stage=
  echo "-- $name: $(minutes "${stage_seconds[-1]}")"
}

# The closing summary, also when a stage fails and set -e ends the script.
summary() {
  local status=$? i
  echo
  echo "== summary"
  for i in "${!stage_names[@]}"; do
    printf "  %-60s %s\n" "${stage_names[$i]}" "$(minutes "${stage_seconds[$i]}")"
  done
  if [ "$status" -eq 0 ] && [ "$finished" -eq 1 ]; then
    echo "test.sh: all ${#stage_names[@]} stages passed in $(minutes $(( SECONDS - started )))"
  else
    echo "test.sh: FAILED in stage '${current_stage:-?}' (exit $status) after $(minutes $(( SECONDS - started )))"
  fi
}
trap summary EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Every C++ file outside the build trees, as .clang-format lays it out; the check changes nothing.
format_check() {
  find . \( -path './build*' -o -path ./.git \) -prune -o \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 clang-format --dry-run --Werror
}

build() {
  local dir=$1 type=$2
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" > /dev/null
  cmake --build "$dir" -j "$jobs"
}

normal_tests() { (cd build && ctest --output-on-failure -j "$jobs"); }

# ctest gives every test a process of its own, so a test that passes only after another, or only
# alone, goes unseen there: this stage runs the test executables whole, shuffled and repeated.
# The tests that are host runs throughout would take minutes more and are left out:
# in_process_filter prints an executable's filter, and fails for one that holds only such tests.
in_process_filter() {
  case $1 in
    test_damaged_media | test_hostile_block | test_seek_media | test_seek_outcomes | test_seek_storm) return 1 ;;
    test_play_mode) echo '-PlayRun.*' ;;
    test_start_up) echo '-StartUp.*' ;;
    *) echo '*' ;;
  esac
}

# Each run prints its seeds; a failed run's output is shown and kept in build/shuffled/.
shuffled_tests() {
  local exe filter
  mkdir -p build/shuffled
  for exe in build/tests/test_*; do
    [ -f "$exe" ] && [ -x "$exe" ] || continue
    filter=$(in_process_filter "${exe##*/}") || continue
    printf '%s\0%s\0' "$exe" "$filter"
  done | xargs -0 -n 2 -P "$jobs" bash -c '
    log=build/shuffled/${0##*/}.log
    if "$0" --gtest_filter="$1" --gtest_shuffle --gtest_repeat=2 > "$log" 2>&1; then
      echo "-- ${0##*/} ($1): passed"
    else
      cat "$log"
      echo "${0##*/} ($1) failed, shuffled and repeated; its output is in $log"
      exit 1
    fi'
}

asan_tests() {
  (cd build-asan && ASAN_OPTIONS=abort_on_error=0:detect_leaks=0 \
     UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j "$jobs")
}

# The threads of a play run: only the play, first-frame and seek-storm test executables (and the
# host they start) are built, registered and run under ThreadSanitizer (tests/CMakeLists.txt names them);
# every decoder, the host's and the tests' own, is opened with one thread, so FFmpeg, which is not
# instrumented, starts no threads of its own.
tsan_build() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORRINET_TSAN=ON > /dev/null
  cmake --build build-tsan -j "$jobs" --target korrinet_tsan_suites
}

tsan_tests() {
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j "$jobs")
}

fuzz_build() {
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DKORRINET_FUZZ=ON > /dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzzers
}

fuzz_runs() {
  local target name corpus log seconds=${KORRINET_FUZZ_SECONDS:-30}
  for target in build-fuzz/fuzz/fuzz_*; do
    name=$(basename "$target")
    corpus="build-fuzz/corpus/$name"
    mkdir -p "$corpus"
    echo "-- $name for ${seconds}s"
    log="build-fuzz/$name.log"
    # A finding ends the run with the whole report; the input that caused it is kept beside the log.
    if ! "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="build-fuzz/$name-" \
         "$corpus" > "$log" 2>&1; then
      cat "$log"
      echo "$name failed; the input is in build-fuzz/$name-*"
      return 1
    fi
    grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb):' "$log" | tr -s ' \n' ' ' || true
    echo
  done
}

stage "install what is missing" bash scripts/install_deps.sh
stage "format check" format_check
stage "build" build build RelWithDebInfo
stage "tests" normal_tests
stage "in-process tests, whole, shuffled and repeated" shuffled_tests
stage "build with AddressSanitizer and UndefinedBehaviorSanitizer" \
  build build-asan Debug -DKORRINET_SANITIZE=ON
stage "tests with AddressSanitizer and UndefinedBehaviorSanitizer" asan_tests
stage "build with ThreadSanitizer" tsan_build
stage "play tests with ThreadSanitizer" tsan_tests
if compgen -G "tests/fuzz_*.cpp" > /dev/null; then
  stage "build the fuzzers" fuzz_build
  stage "fuzzing" fuzz_runs
fi
finished=1
