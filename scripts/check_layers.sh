#!/usr/bin/env bash
# Checks that every folder of src/ includes only the folders below it (and itself): the
# libraries never reach up into the installer, the build code never into the service manager,
# and so on. The same order is declared by the CMake targets; this names the wrong include.
set -euo pipefail
cd "$(dirname "$0")/../src"

# folder: the folders it may include besides itself (gmod/ and sender/ are the generated
# messages of the command channel).
declare -A ALLOWED=(
  [lib]="gmod sender"
  [models]="lib"
  [config]="lib models"
  [core]="lib models config"
  [utils]="lib"
  [services]="lib models config core utils"
  [middleware]="lib models config"
  [docs]="lib"
  [controllers]="lib models config services"
  [app]="lib models config services controllers middleware docs"
  [log]="lib config"
  [server]="lib models config core utils services controllers middleware docs app log gmod sender"
)

bad=0
for folder in "${!ALLOWED[@]}"; do
  [ -d "$folder" ] || continue
  allowed=" $folder ${ALLOWED[$folder]} "
  while IFS= read -r line; do
    file="${line%%:*}"
    target="$(sed -E 's/.*#include "([^"/]+)\/.*/\1/' <<<"$line")"
    if [[ "$allowed" != *" $target "* ]]; then
      echo "layer violation: src/$file includes $target/ (src/$folder may include: ${ALLOWED[$folder]})"
      bad=1
    fi
  done < <(grep -rnE '#include "[^"/]+/' "$folder" --include='*.h' --include='*.cpp' || true)
done
for folder in */; do
  folder="${folder%/}"
  if [ -z "${ALLOWED[$folder]+set}" ]; then
    echo "layer check: src/$folder has no entry in scripts/check_layers.sh"
    bad=1
  fi
done
if [ "$bad" -ne 0 ]; then exit 1; fi
echo "layers: every include goes down or sideways"
