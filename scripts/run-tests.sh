#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the threaded tests once more under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh

jobs=$(nproc)
run_suite() { # dir, extra ctest args...
  local dir=$1; shift
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 900 "$@"
}

export KVX_ROOT_BASE="${TMPDIR:-/tmp}/kvx-tests.$$"
mkdir -p "$KVX_ROOT_BASE"
trap 'rm -rf "$KVX_ROOT_BASE"' EXIT

# Every test runs under AddressSanitizer and UndefinedBehaviorSanitizer. One build serves
# as the test build: a separate unsanitised pass would double the build time for little
# gain. Benchmarks and examples are built here too, so they cannot rot.
# Each test program runs as one CTest test (all its cases in one process): a sanitized
# process start costs more than most test cases.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" -DCMAKE_C_FLAGS_RELEASE="-O1 -g1" \
  -DKVX_SANITIZE=address,undefined -DKVX_TEST_PER_CASE=OFF >/dev/null
cmake --build build/asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/asan -LE no-asan

# KVX_CI_PRUNE_BUILDS=1 (set by .ci/run): a build folder is removed once its checks have
# passed, so the three sanitizer builds never sit on a small CI disk at once.
prune() { if [ "${KVX_CI_PRUNE_BUILDS:-}" = 1 ]; then rm -rf "$1"; fi; }
prune build/asan

# Further checks that need their own build (fuzzers and the like), one script each.
for step in scripts/ci.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done

# Threaded tests (label "tsan") run once more under ThreadSanitizer; only they are built.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" -DCMAKE_C_FLAGS_RELEASE="-O1 -g1" \
  -DKVX_SANITIZE=thread -DKVX_TEST_PER_CASE=OFF -DKVX_BUILD_BENCH=OFF -DKVX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/tsan --target tsan_tests
if [ -n "$(ctest --test-dir build/tsan -N -L tsan | grep -E '^\s*Test +#')" ]; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_suite build/tsan -L tsan
fi
prune build/tsan
