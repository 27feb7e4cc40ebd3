#!/usr/bin/env bash
# run-fuzzers.sh BUILD_DIR: runs every fuzz target briefly from its corpus.
set -euo pipefail
build="$1"
seconds="${FUZZ_SECONDS:-30}"
shopt -s nullglob
found=0
for target in "$build"/fuzz/*_fuzz; do
  [ -f "$target" ] && [ -x "$target" ] || continue  # not the corpus folders
  found=1
  name=$(basename "$target")
  corpus="$build/fuzz/corpus-$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/$name"
  echo "== $name for ${seconds}s"
  if [ -d "$seeds" ]; then
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$corpus" "$seeds"
  else
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$corpus"
  fi
done
[ "$found" -eq 1 ] || echo "no fuzz targets"
