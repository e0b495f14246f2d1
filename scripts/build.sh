#!/usr/bin/env bash
# Configures and builds everything into build/ (the daemon is build/installer2).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
# Warnings are errors in CI (CI=true) or when TARVO_WERROR=ON is given.
WERROR="${TARVO_WERROR:-OFF}"
if [ "${CI:-}" = "true" ]; then WERROR=ON; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DTARVO_WERROR="$WERROR" >/dev/null
cmake --build build -j"${JOBS:-2}"
