#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) over the daemon's sources changed since the commit
# in .ci/tidy-base, or over every source in CI (CI=true) or with TIDY_ALL=1, and fails on any
# finding. A whole-tree run takes about 10 minutes on two cores; the base is the last commit
# whose whole tree passed. Needs build/compile_commands.json (scripts/build.sh makes it).
#
# The build uses g++ 12; clang-tidy 16 reads the same commands, with C++23 spelled c++2b and
# __cpp_concepts raised to the value libstdc++ 12's <expected> asks for.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [ "${TIDY_ALL:-}" = "1" ] || [ "${CI:-}" = "true" ]; then
  mapfile -t files < <(git ls-files 'src/*.cpp')
else
  base=$(cat .ci/tidy-base)
  # Files whose text changed, not only their layout.
  mapfile -t files < <(git diff --ignore-all-space --diff-filter=AMR --name-only "$base" -- \
    'src/*.cpp' | while read -r f; do
      [ -n "$(git diff --ignore-all-space "$base" -- "$f")" ] && echo "$f"
    done)
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "check_tidy: no source changed since $(cut -c1-10 .ci/tidy-base)"
  exit 0
fi

db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
python3 - build/compile_commands.json "$db/compile_commands.json" <<'PY'
import json, sys
entries = json.load(open(sys.argv[1]))
for e in entries:
    e["command"] = (e["command"].replace("-std=c++23", "-std=c++2b").replace("-std=gnu++23", "-std=c++2b")
                    + " -U__cpp_concepts -D__cpp_concepts=202002L"
                    + " -Wno-builtin-macro-redefined -Wno-unknown-warning-option")
json.dump(entries, open(sys.argv[2], "w"))
PY

echo "check_tidy: ${#files[@]} files"
start=$SECONDS
if ! printf '%s\n' "${files[@]}" |
    xargs -P "${JOBS:-2}" -I{} sh -c 'clang-tidy-16 --quiet -p "$0" "$1" 2>/dev/null >"$0/$(echo "$1" | tr / _).out" || echo "$1" >>"$0/failed"' "$db" {}; then
  true
fi
if [ -s "$db/failed" ]; then
  cat "$db"/*.out | grep -E '(warning|error):' | sort -u
  echo "check_tidy: findings in: $(tr '\n' ' ' <"$db/failed")"
  exit 1
fi
echo "check_tidy: no findings ($((SECONDS - start)) s)"
