#!/usr/bin/env bash
# Runs the daemon on its embedded default: the sandbox root ./sandbox inside the checkout,
# plain HTTP on 127.0.0.1:7777, test mode ("production" false), and a local-folder build
# repository: the sample repository that the build makes (build/sample-repository). Extra
# arguments go to the daemon (e.g. -v). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
CHECKOUT="$PWD"
if [ ! -x build/installer2 ] || [ ! -f build/sample-repository/test/installer2_darwin ]; then
  bash scripts/deps.sh
  bash scripts/build.sh
fi

ROOT="$CHECKOUT/sandbox"
WORK="$ROOT/Library/Tarvo/installer2"
REPOSITORY="$CHECKOUT/build/sample-repository"
# The sandbox's repository before the build made one; configurations that still name it move
# to the sample repository.
OLD_REPOSITORY="$ROOT/repository"

# Rewrites the member "source" of the JSON file $1 from exactly the text $2 to $3; any other
# value is the user's own choice and stays. The file is replaced whole, keeping its mode.
switch_source() {
  local file="$1" from="\"source\": \"$2\"" to="\"source\": \"$3\"" text updated tmp
  text="$(cat "$file"; printf x)"
  text="${text%x}"
  updated="${text//"$from"/"$to"}"
  if [ "$updated" != "$text" ]; then
    tmp="$(mktemp "$file.XXXXXX")"
    printf '%s' "$updated" > "$tmp"
    chmod --reference="$file" "$tmp"
    mv -f "$tmp" "$file"
    echo "run.sh: build repository of the sandbox is now $3"
  fi
}

mkdir -p "$WORK" "$ROOT/etc" "$ROOT/Library/LaunchDaemons"
[ -f "$ROOT/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n' > "$ROOT/etc/hosts"
if [ ! -f "$WORK/config.json" ]; then
  # The daemon completes the file with every other key on its first start.
  printf '{\n  "SSLEnable": false,\n  "production": false,\n  "source": "%s"\n}\n' \
    "$REPOSITORY" > "$WORK/config.json"
else
  switch_source "$WORK/config.json" "$OLD_REPOSITORY" "$REPOSITORY"
fi

export TARVO_RootDir="$ROOT"
export TARVO_LaunchctlPath="$CHECKOUT/build/launchctl"
cd "$WORK"
exec "$CHECKOUT/build/installer2" "$@"
