#!/usr/bin/env bash
# Installs the npm packages of tools/npm (s3rver for the object-storage tests, swagger-ui-dist
# whose pages the build compiles into the daemon's API document viewer) into
# tools/npm/node_modules. Installs Debian's nodejs and npm first when node or npm is missing.
# Safe to run again: returns at once when the locked packages are already installed.
# Install scripts of the packages are not run: none of them needs one, and swagger-ui-dist's
# dependency @scarf/scarf would only send install statistics to its maker.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DIR="$ROOT/tools/npm"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi

# npm writes its own copy of the lock file into node_modules after an install; when that copy
# equals the lock file, everything in it is installed already.
if [ -f "$DIR/package-lock.json" ] && [ -f "$DIR/node_modules/.package-lock.json" ] &&
   [ -x "$DIR/node_modules/.bin/s3rver" ] &&
   [ -f "$DIR/node_modules/swagger-ui-dist/swagger-ui-bundle.js" ] &&
   node -e '
     const fs = require("fs");
     const want = JSON.parse(fs.readFileSync(process.argv[1])).packages;
     const have = JSON.parse(fs.readFileSync(process.argv[2])).packages;
     for (const [p, v] of Object.entries(want)) {
       if (p === "" || v.optional) continue;  // skipped on other platforms
       if (!have[p] || have[p].version !== v.version) process.exit(1);
     }' "$DIR/package-lock.json" "$DIR/node_modules/.package-lock.json"; then
  echo "node deps: all packages present"
  exit 0
fi

cd "$DIR"
export SCARF_ANALYTICS=false
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --ignore-scripts
else
  npm install --no-audit --no-fund --ignore-scripts
fi
echo "node deps: installed"
