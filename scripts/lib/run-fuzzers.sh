#!/usr/bin/env bash
# run-fuzzers.sh BUILD_DIR: runs every fuzz target briefly from its corpus.
# The targets are single-threaded, so they run side by side, each for
# FUZZ_SECONDS; each one's output is printed when all are done (whole for a
# target that failed, its last lines otherwise).
set -euo pipefail
build="$1"
seconds="${FUZZ_SECONDS:-30}"
shopt -s nullglob
logs=$(mktemp -d /tmp/igmp-fuzz-logs.XXXXXX)
trap 'rm -rf "$logs"' EXIT
names=()
pids=()
for target in "$build"/fuzz/*_fuzz; do
  [ -f "$target" ] && [ -x "$target" ] || continue  # not the corpus folders
  name=$(basename "$target")
  corpus="$build/fuzz/corpus-$name"
  mkdir -p "$corpus"
  inputs=("$corpus")
  [ -d "fuzz/seeds/$name" ] && inputs+=("fuzz/seeds/$name")
  echo "== $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${inputs[@]}" >"$logs/$name" 2>&1 &
  names+=("$name")
  pids+=("$!")
done
if [ ${#names[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    echo "== $name passed"
    tail -n 1 "$logs/$name"
  else
    echo "== $name FAILED"
    cat "$logs/$name"
    failed=1
  fi
done
exit "$failed"
