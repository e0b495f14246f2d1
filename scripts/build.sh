#!/usr/bin/env bash
# Configures and builds everything into build/ (the daemon is build/installer2).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
# Warnings are errors, here as in CI, so the compiler cache serves both with the same objects;
# TARVO_WERROR=OFF only shows them.
WERROR="${TARVO_WERROR:-ON}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DTARVO_WERROR="$WERROR" >/dev/null
cmake --build build -j"${JOBS:-2}"
