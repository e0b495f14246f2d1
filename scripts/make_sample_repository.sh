#!/usr/bin/env bash
# Makes the sample build repository: a local folder whose relative paths are the object keys of
# a build repository (environment/section/name/version/system/architecture/file), holding
# zipped builds of the sample service, the installer's own package file under each
# environment, and a few entries that the catalogue drops (another system, another
# architecture, another section, a version that is no version, a file that is no archive).
#
#   make_sample_repository.sh SAMPLE_SERVICE_BIN INSTALLER_BIN DOCS_DIR OUTPUT_DIR
#
# DOCS_DIR holds one folder per service with README.md, DESCRIPTION.md and config.json
# ("@VERSION@" in the documents becomes the build's version). OUTPUT_DIR appears whole or not at
# all: the repository is made in a sibling folder and renamed into place. The archives are
# reproducible: fixed times, fixed entry order, no extra attributes; only the binary's mode
# (0755) and the documents' (0644) are kept.
set -euo pipefail

if [ "$#" -ne 4 ]; then
  echo "usage: $0 SAMPLE_SERVICE_BIN INSTALLER_BIN DOCS_DIR OUTPUT_DIR" >&2
  exit 2
fi
SERVICE_BIN="$1"
INSTALLER_BIN="$2"
DOCS="$3"
OUT="${4%/}"
case "$OUT" in
  /?*) ;;
  *) echo "$0: OUTPUT_DIR must be an absolute path: $OUT" >&2; exit 2 ;;
esac
for f in "$SERVICE_BIN" "$INSTALLER_BIN"; do
  [ -x "$f" ] || { echo "$0: not an executable: $f" >&2; exit 1; }
done
command -v zip >/dev/null || { echo "$0: the zip command is missing (scripts/deps.sh)" >&2; exit 1; }

export TZ=UTC LC_ALL=C
umask 022
# Even seconds: the archive format keeps times in two-second steps.
STAMP="2026-01-02 03:04:06"

# Builds per service and environment.
declare -A TEST_VERSIONS=(
  [sample-ms]="v1.0.0 v1.1.0 v1.2.0 v2.0.0"
  [companion-ms]="v0.9.0 v1.0.0"
)
declare -A PRODUCTION_VERSIONS=(
  [sample-ms]="v1.0.0 v1.1.0 v1.2.0"
  [companion-ms]="v0.9.0 v1.0.0"
)

PARENT="$(dirname "$OUT")"
NAME="$(basename "$OUT")"
mkdir -p "$PARENT"
# Leftovers of an interrupted run.
rm -rf "$PARENT/.$NAME".tmp.* "$PARENT/.$NAME".old.*
WORK="$(mktemp -d "$PARENT/.$NAME.tmp.XXXXXX")"
STAGE="$(mktemp -d)"
trap 'rm -rf "$WORK" "$STAGE"' EXIT

# zip_folder ARCHIVE FOLDER FILE...: zips the files of FOLDER at the archive's top level, in
# the order given.
zip_folder() {
  local archive="$1" folder="$2" file
  shift 2
  local paths=()
  for file in "$@"; do paths+=("$folder/$file"); done
  mkdir -p "$(dirname "$archive")"
  touch -h -d "$STAMP" "${paths[@]}"
  zip -q -X -D -j "$archive" "${paths[@]}"
}

# build NAME VERSION: stages one build of the sample service; its archive path is left in
# ARCHIVE (no command substitution: an interrupted run leaves no subshell behind).
build() {
  local name="$1" version="$2"
  local dir="$STAGE/$name/$version"
  local bin="${name}_${version}_darwin_amd64"
  local archive="$STAGE/archives/${bin}.zip"
  if [ ! -f "$archive" ]; then
    mkdir -p "$dir"
    cp "$SERVICE_BIN" "$dir/$bin"
    chmod 0755 "$dir/$bin"
    cp "$DOCS/$name/config.json" "$dir/config.json"
    for doc in README.md DESCRIPTION.md; do
      sed "s/@VERSION@/$version/g" "$DOCS/$name/$doc" > "$dir/$doc"
    done
    chmod 0644 "$dir/config.json" "$dir/README.md" "$dir/DESCRIPTION.md"
    zip_folder "$archive" "$dir" "$bin" config.json README.md DESCRIPTION.md
  fi
  ARCHIVE="$archive"
}

for name in sample-ms companion-ms; do
  for env in test production; do
    if [ "$env" = test ]; then versions="${TEST_VERSIONS[$name]}"; else versions="${PRODUCTION_VERSIONS[$name]}"; fi
    for version in $versions; do
      build "$name" "$version"
      dest="$WORK/$env/builds/$name/$version/darwin/amd64"
      mkdir -p "$dest"
      cp "$ARCHIVE" "$dest/${name}_${version}_darwin_amd64.zip"
    done
  done
done

# The installer's package file, directly under each environment.
for env in test production; do
  cp "$INSTALLER_BIN" "$WORK/$env/installer2_darwin"
  chmod 0755 "$WORK/$env/installer2_darwin"
done

# Entries the catalogue drops: each differs from a build of this workstation in one element.
mkdir -p "$STAGE/other"
printf 'Not a build for this workstation.\n' > "$STAGE/other/NOTE.txt"
chmod 0644 "$STAGE/other/NOTE.txt"
zip_folder "$STAGE/other.zip" "$STAGE/other" NOTE.txt
for key in \
    test/builds/sample-ms/v1.0.0/linux/amd64/sample-ms_v1.0.0_linux_amd64.zip \
    test/builds/sample-ms/v1.0.0/darwin/arm64/sample-ms_v1.0.0_darwin_arm64.zip \
    test/builds/sample-ms/v1.3.0-beta/darwin/amd64/sample-ms_v1.3.0-beta_darwin_amd64.zip \
    test/drivers/sample-driver/v1.0.0/darwin/amd64/sample-driver_v1.0.0_darwin_amd64.zip; do
  mkdir -p "$WORK/$(dirname "$key")"
  cp "$STAGE/other.zip" "$WORK/$key"
done
cp "$STAGE/other/NOTE.txt" "$WORK/test/builds/sample-ms/v1.1.0/darwin/amd64/NOTES.txt"

chmod 0755 "$WORK"
# Swap the new repository in; the old one is moved aside first, so the output folder always
# holds one complete repository or none.
if [ -e "$OUT" ]; then
  OLD="$PARENT/.$NAME.old.$$"
  mv -T "$OUT" "$OLD"
  mv -T "$WORK" "$OUT"
  rm -rf "$OLD"
else
  mv -T "$WORK" "$OUT"
fi
echo "sample repository: $OUT"
