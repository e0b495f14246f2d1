#!/usr/bin/env bash
# Runs the daemon on its embedded default: the sandbox root ./sandbox inside the checkout,
# plain HTTP on 127.0.0.1:7777, test mode ("production" false), and a local-folder build
# repository. Extra arguments go to the daemon (e.g. -v). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
CHECKOUT="$PWD"
if [ ! -x build/installer2 ]; then
  bash scripts/deps.sh
  bash scripts/build.sh
fi

ROOT="$CHECKOUT/sandbox"
WORK="$ROOT/Library/Tarvo/installer2"
REPOSITORY="$ROOT/repository"
mkdir -p "$WORK" "$ROOT/etc" "$ROOT/Library/LaunchDaemons" "$REPOSITORY"
[ -f "$ROOT/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n' > "$ROOT/etc/hosts"
if [ ! -f "$WORK/config.json" ]; then
  # The daemon completes the file with every other key on its first start.
  printf '{\n  "SSLEnable": false,\n  "production": false,\n  "source": "%s"\n}\n' \
    "$REPOSITORY" > "$WORK/config.json"
fi

export TARVO_RootDir="$ROOT"
export TARVO_LaunchctlPath="$CHECKOUT/build/launchctl"
cd "$WORK"
exec "$CHECKOUT/build/installer2" "$@"
