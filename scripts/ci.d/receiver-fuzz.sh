#!/usr/bin/env bash
# Fuzzes the receiver client's packet and unit decoders with libFuzzer (clang) for a fixed
# number of runs, in a build folder of its own.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=build/fuzz-receiver
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Ireceiver/src -Iinclude \
  tests/receiver/fuzz/fuzz_decoders.cpp receiver/src/ifs_packet.cpp receiver/src/units.cpp \
  -o "$out/fuzz_receiver_decoders"

# A few well-formed packets to start from: a 27_67 setting, a 22_15 record list, a data frame.
printf '\xFA\xFA\x00\x0C\x00\x08\x1B\x43\x01\x02\x03\x04\x05\x06\x07\x08\xFF\xFF' >"$out/corpus/seed-27_67"
printf '\xFA\xFA\x00\x0F\x00\x0B\x16\x0F\x01\x00\x02ab\x00\x01\x00\x02\x00\x03\xFF\xFF' >"$out/corpus/seed-22_15"
{ printf '\xFA\xFA\x00\x28\x00\x24\x15\x03'; head -c 30 /dev/zero; printf '\x00\x02\x00\x07\x00\x08\xFF\xFF'; } \
  >"$out/corpus/seed-21_3"

ASAN_OPTIONS=detect_leaks=1 "$out/fuzz_receiver_decoders" -runs=200000 -seed=1 -max_len=2048 -timeout=20 \
  -print_final_stats=1 "$out/corpus"
