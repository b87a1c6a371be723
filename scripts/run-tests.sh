#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: every test case on its own, in
# random order, under AddressSanitizer and UndefinedBehaviorSanitizer; the threaded
# programs again, whole and with their cases shuffled, under ThreadSanitizer; every fuzz
# target for a bounded time; and the generated-code check.
#
# Each step prints its wall time, and a table of them with the processor time each used
# closes the run, so the time budget shows in every log. KVX_CI_PRUNE_BUILDS=1 (set by
# .ci/run) removes each build folder once its checks have passed, so no two sanitizer
# builds sit on a small disk at once. FUZZ_SECONDS sets the time per fuzz target (10 s
# here; the longer search is `FUZZ_SECONDS=300 bash scripts/ci.d/fuzz.sh`).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export FUZZ_SECONDS=${FUZZ_SECONDS:-10}
# For a search this short, optimised fuzz programs would cost more to build than they win.
export FUZZ_OPT=${FUZZ_OPT:--O0}

timings=()
print_timings() {
  ((${#timings[@]})) || return 0
  echo "=== step times (wall clock and processor time, $jobs cores)"
  printf '  %s\n' "${timings[@]}"
  echo "  total: $((SECONDS - run_start)) s"
}
run_start=$SECONDS
trap 'print_timings' EXIT

# Processor seconds (user + system) used so far by the finished children of this shell.
clock_ticks=$(getconf CLK_TCK)
child_cpu() { awk -v hz="$clock_ticks" '{ print int(($16 + $17) / hz) }' "/proc/$$/stat"; }

# step <name> <command...>: runs one step and records its wall and processor time.
step() {
  local name=$1 t0=$SECONDS c0
  c0=$(child_cpu)
  shift
  echo "=== $name"
  "$@"
  timings+=("$(printf '%-28s %5d s  (cpu %5d s)' "$name" $((SECONDS - t0)) $(($(child_cpu) - c0)))")
  echo "=== $name: $((SECONDS - t0)) s"
}

run_suite() { # dir, parallel programs, extra ctest args...
  local dir=$1 parallel=$2; shift 2
  ctest --test-dir "$dir" -j"$parallel" --output-on-failure --timeout 900 "$@"
}
prune() { if [ "${KVX_CI_PRUNE_BUILDS:-}" = 1 ]; then rm -rf "$1"; fi; }

step "install dependencies" bash scripts/setup-deps.sh

export KVX_ROOT_BASE="${TMPDIR:-/tmp}/kvx-tests.$$"
mkdir -p "$KVX_ROOT_BASE"
trap 'print_timings; rm -rf "$KVX_ROOT_BASE"' EXIT

# Sanitizer builds compile in unity batches (the libraries keep -O1, the test programs
# -O0; see tests/CMakeLists.txt).
sanitized_build() { # dir, sanitizers, extra cmake args...
  local dir=$1 san=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" -DCMAKE_C_FLAGS_RELEASE="-O1 -g1" \
    -DKVX_SANITIZE="$san" -DCMAKE_UNITY_BUILD=ON "$@" >/dev/null
}

# Every test case under AddressSanitizer and UndefinedBehaviorSanitizer, each in a process
# of its own, as a newcomer's plain build registers them: a case that passes only after
# others ran fails here. The programs are registered whole and run in random order; each
# forks a child per case from its started self (KVX_TEST_EACH_ALONE, see
# tests/support/test_main.cpp), so the sanitizers' start is paid once a program.
# Benchmarks and examples are built here only, so they cannot rot.
step "configure asan" sanitized_build build/asan address,undefined -DKVX_TEST_PER_CASE=OFF
step "build asan" cmake --build build/asan
# Many of its cases also wait in real time (an instrument's settling, a connect's wait for
# the next second), so half as many programs again as there are cores run at once: the
# cores stay busy, and each case meets a loaded machine.
asan_suite() {
  KVX_TEST_EACH_ALONE=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_suite build/asan $((jobs + (jobs + 1) / 2)) -LE no-asan --schedule-random
}
step "suite asan" asan_suite
prune build/asan

# Further checks that need their own build (fuzzers and the like), one script each.
for check in scripts/ci.d/*.sh; do
  [ -e "$check" ] || continue
  step "$(basename "$check" .sh)" bash "$check"
done

# Threaded test programs (label "tsan") run once more under ThreadSanitizer, each whole in
# one process with its cases shuffled (gtest prints the seed), so a case that fails only
# after another one ran fails here; only they are built.
step "configure tsan" sanitized_build build/tsan thread -DKVX_TEST_PER_CASE=OFF -DKVX_BUILD_BENCH=OFF \
  -DKVX_BUILD_EXAMPLES=OFF
step "build tsan" cmake --build build/tsan --target tsan_tests
if [ -n "$(ctest --test-dir build/tsan -N -L tsan | grep -E '^\s*Test +#')" ]; then
  tsan_suite() {
    GTEST_SHUFFLE=1 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_suite build/tsan "$jobs" -L tsan
  }
  step "suite tsan" tsan_suite
fi
prune build/tsan

