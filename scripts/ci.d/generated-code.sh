#!/usr/bin/env bash
# The checked-in generated sources must be what the generators under common/tools/ write:
# runs them on a copy of their inputs and fails on any difference.
set -euo pipefail
cd "$(dirname "$0")/../.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tests"
cp -r common "$work/common"
cp -r tests/fakes "$work/tests/fakes"
for gen in common/tools/gen_*.py; do
  python3 "$work/$gen" >/dev/null
done
diff -ru --exclude=__pycache__ common "$work/common"
diff -ru --exclude=__pycache__ tests/fakes "$work/tests/fakes"
echo "generated sources up to date"
