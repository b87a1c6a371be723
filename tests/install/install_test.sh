#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds a C program against the installed
# copy twice (with pkg-config, and with find_package in a CMake project of its own) and runs
# both against the simulated instrument.
set -euo pipefail
build=$1 src=$2 cc=$3
work=$(mktemp -d "${KVX_ROOT_BASE:-${TMPDIR:-/tmp}}/kvx-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(ls -d "$prefix"/lib*/pkgconfig | head -n1 | xargs dirname)
# The test gives a root of its own (removed with its shared memory); run by hand, one here.
export KVX_ROOT=${KVX_ROOT:-$work/root}
mkdir -p "$KVX_ROOT"
# Sanitizer builds: the instrumented libraries bring their runtime; the program need not.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

# pkg-config: the installed copy only (no other .pc search path).
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_PATH=
# shellcheck disable=SC2046
"$cc" -std=c11 -o "$work/iq_block_pc" "$src/consumer/iq_block.c" $(pkg-config --cflags --libs kvx_api)
LD_LIBRARY_PATH=$libdir "$work/iq_block_pc"

# find_package, from a project outside the tree.
cmake -S "$src/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/consumer/iq_block"
