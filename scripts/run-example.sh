#!/usr/bin/env bash
# Installs what is needed, builds the examples, and runs the IQ block example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DCMAKE_C_FLAGS_RELEASE=-O2 >/dev/null
cmake --build build/release --target kvx_examples
exec build/release/bin/kvx_example "$@"
