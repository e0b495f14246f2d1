#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git curl ca-certificates
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libzip-dev zip unzip libpugixml-dev libyaml-cpp-dev libtomlplusplus-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format-14 clang-tidy-16  # the format and tidy gates (scripts/check_*.sh)
  clang-16 libclang-rt-16-dev  # the fuzz targets of fuzz/ (scripts/fuzz.sh): libFuzzer
  openssl procps psmisc
  chromium  # the headless browser of the API document viewer's end-to-end test
  chrony    # a real NTP server on loopback for the clock check's test (replaces systemd-timesyncd)
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
echo "deps: all packages present"
bash "$(dirname "${BASH_SOURCE[0]}")/node_deps.sh"
