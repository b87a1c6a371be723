#!/usr/bin/env bash
# Fuzzes every parser of outside bytes with libFuzzer for a bounded time each, in a clang
# build folder of its own (build/fuzz): the libraries are built once, with coverage and
# AddressSanitizer + UndefinedBehaviorSanitizer, and every fuzz program links them.
#
# The programs are fuzz_<target> from tests/fuzz (links to the one program that carries
# every target; each writes its target's seeds, made by the project's writers, when run
# with KVX_FUZZ_WRITE_SEEDS=<folder>) and
# fuzz_receiver_decoders (seeds below). Adding a target (an engineering or calibration file
# reader, say): a source in tests/fuzz/targets/ as described in tests/fuzz/fuzz_target.hpp,
# a kvx_add_fuzz_target line in tests/fuzz/CMakeLists.txt and its longest input in
# max_len below; this script then runs it and the test suite replays its seeds.
#
# A crash, leak or failed check fails this step; the input is left in
# build/fuzz/findings/<target>/. Once mended, keep it in tests/fuzz/regressions/<target>/,
# where the ordinary test suite (fuzz_regression_tests) runs it every time.
#
# FUZZ_SECONDS: time per target (default 60 when run alone; the test command gives each
# target 10 s); FUZZ_JOBS: targets run at once (default the number of cores); FUZZ_OPT: the
# optimisation of the build (default -O1; the test command's short search builds at -O0,
# which halves the compile for fewer runs a second).
set -euo pipefail
cd "$(dirname "$0")/../.."

out=build/fuzz
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
opt=${FUZZ_OPT:--O1}

cmake -S . -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="$opt -g1" -DCMAKE_C_FLAGS_RELEASE="$opt -g1" -DKVX_SANITIZE=address,undefined \
  -DKVX_FUZZ=ON -DKVX_BUILD_BENCH=OFF -DKVX_BUILD_EXAMPLES=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$out" --target fuzz_targets

# Longest input worth trying, per target (bytes); 4096 when not listed.
max_len_of() {
  case $1 in
    versioned_header) echo 20000 ;;   # a header and some bytes after it
    replay) echo 65539 ;;             # 3 option bytes, a header and three frames
    override_file) echo 8192 ;;
    reflevel_table300) echo 16384 ;;  # the shipped table and more
    calconst300) echo 2048 ;;         # a block number and a payload of blocks 1 to 8
    lo_override_file) echo 8192 ;;
    lo_engineering_files) echo 8192 ;;
    engineering_files500) echo 8192 ;;
    flash_file_system) echo 16385 ;;  # flags, header, table and data pages
    strongbox) echo 3073 ;;           # flags, four region pages, two blobs' data
    mru) echo 8816 ;;                 # 16-byte head and 110 records
    zip_archive) echo 8192 ;;         # a few deflated entries and their directory
    lmx2594_vco_cal) echo 8192 ;;
    lmx2594_pfd_table) echo 8192 ;;
    aux_blocks) echo 3072 ;;          # a command response of 1,536 words
    gnss_sentences) echo 4096 ;;      # pieces of receiver text with 1PPS edges between
    receiver_decoders) echo 2048 ;;
    vna_calibration_file) echo 4096 ;;  # about 1,230 bytes of fixed fields, texts, a few points
    normalization_cache500) echo 65536 ;;  # a full cache is 44,060 bytes (915 and 587 points)
    *) echo 4096 ;;
  esac
}

rm -rf "$out/corpus" "$out/findings" "$out/logs"
mkdir -p "$out/corpus" "$out/findings" "$out/logs"

# The receiver's decoders take packets: a 27_67 setting, a 22_15 record list, a data frame.
mkdir -p "$out/corpus/receiver_decoders"
printf '\xFA\xFA\x00\x0C\x00\x08\x1B\x43\x01\x02\x03\x04\x05\x06\x07\x08\xFF\xFF' >"$out/corpus/receiver_decoders/seed-27_67"
printf '\xFA\xFA\x00\x0F\x00\x0B\x16\x0F\x01\x00\x02ab\x00\x01\x00\x02\x00\x03\xFF\xFF' >"$out/corpus/receiver_decoders/seed-22_15"
{ printf '\xFA\xFA\x00\x28\x00\x24\x15\x03'; head -c 30 /dev/zero; printf '\x00\x02\x00\x07\x00\x08\xFF\xFF'; } \
  >"$out/corpus/receiver_decoders/seed-21_3"

# One copy of every class across the loaded libraries: the shared instrument API with its
# back-ends and family interfaces, checked by clang's AddressSanitizer at start.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_odr_violation=2
# Under a settings root of its own, removed afterwards with its shared memory.
"$out/bin/kvx_run_in_root" "$out/bin/odr_load_check" >/dev/null || { echo "odr_load_check failed"; exit 1; }
echo "one copy of each class across the loaded libraries"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

fuzz_one() { # target name
  local name=$1 bin="$out/bin/fuzz_$1" corpus="$out/corpus/$1"
  mkdir -p "$corpus" "$out/findings/$name"
  if [ "$name" != receiver_decoders ]; then
    KVX_FUZZ_WRITE_SEEDS="$corpus" "$bin" >"$out/logs/$name.seeds" 2>&1
  fi
  # Inputs kept from earlier findings start the search too.
  if [ -d "tests/fuzz/regressions/$name" ]; then cp tests/fuzz/regressions/"$name"/* "$corpus"/ 2>/dev/null || true; fi
  if "$bin" -max_total_time="$seconds" -max_len="$(max_len_of "$name")" -timeout=30 -rss_limit_mb=3072 \
      -seed=1 -print_final_stats=1 -artifact_prefix="$out/findings/$name/" "$corpus" >"$out/logs/$name.log" 2>&1; then
    echo "fuzz $name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$name.log" | grep -o '[0-9]*$') runs, clean"
  else
    echo "fuzz $name: FAILED (input in $out/findings/$name/)"
    tail -n 60 "$out/logs/$name.log"
    return 1
  fi
}
export -f fuzz_one max_len_of
export out seconds

start=$(date +%s)
status=0
(cd "$out/bin" && ls fuzz_*) | sed 's/^fuzz_//' | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {} || status=1
echo "fuzzing took $(( $(date +%s) - start )) s"
# Findings stay for inspection; a clean run's build goes when CI asks for the room.
if [ $status -eq 0 ] && [ "${KVX_CI_PRUNE_BUILDS:-}" = 1 ]; then rm -rf "$out"; fi
exit $status
