#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Idempotent.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config python3 clang lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-all-dev libusb-1.0-0-dev libzip-dev zlib1g-dev
  libfftw3-dev libvolk2-dev libeigen3-dev libuhd-dev libasound2-dev libasound2-data
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
