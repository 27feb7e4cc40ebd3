#!/usr/bin/env bash
# bench/show_e2e.sh: igmp-show end to end (process start to exit) over N
# generated groups published by igmp-publish --static, in a private tables
# directory, timed and measured (maximum resident memory) run by run.
#
#   bench/show_e2e.sh [options] GROUPS
#     -b DIR    the build tree whose tools/igmp-show runs (default build/release);
#               repeat -b to run several builds' igmp-show in turn, interleaved,
#               against the same publisher (before and after, say)
#     -p DIR    the build tree whose tools/igmp-publish publishes (default: the first -b)
#     -n RUNS   runs of each igmp-show (default 5; 0 with -o: the outputs only)
#     -c CPUS   pin every igmp-show to these CPUs (taskset list, e.g. 6,7)
#     -a ARGS   the igmp-show arguments of one case (split at blanks), default "groups";
#               repeat -a for several cases against the same publisher
#     -s        also split each run's time (separate runs, as many): from the start to
#               the render (connecting, waiting for the tables, the shadows' first
#               walks) and from the render to the exit (the command, then the
#               teardown), taken from the level-8 trace of the render
#     -o DIR    first keep each build's output of each case in DIR/<case>.<build>.out
#               (both numbered from 0), publisher and shows with clocks that stand
#               still (QEL_FIXED_CLOCK), so that outputs compare byte for byte; the
#               timed runs then read the system clocks under a new publisher
#
# Each line of the report:
#   <build> <args>: median S s (min S, max S), max RSS M MB (median M)
# and with -s:
#   <build> <args>: to render S s, render to exit S s (medians)
# The load average is printed at the start and at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

builds=()
publisher=""
runs=5
cpus=""
outdir=""
cases=()
split=""
while getopts "b:p:n:c:o:a:s" opt; do
  case "$opt" in
    b) builds+=("$OPTARG") ;;
    p) publisher="$OPTARG" ;;
    n) runs="$OPTARG" ;;
    c) cpus="$OPTARG" ;;
    o) outdir="$OPTARG" ;;
    a) cases+=("$OPTARG") ;;
    s) split=1 ;;
    *) sed -n '2,28p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { sed -n '2,28p' "$0" >&2; exit 2; }
groups="$1"
[ ${#cases[@]} -gt 0 ] || cases=(groups)
[ ${#builds[@]} -gt 0 ] || builds=(build/release)
[ -n "$publisher" ] || publisher="${builds[0]}"

export QUIPU_SHM_DIR
QUIPU_SHM_DIR="$(mktemp -d /dev/shm/show-e2e.XXXXXX)"
pub_pid=""
stop_publisher() {
  if [ -n "$pub_pid" ]; then kill "$pub_pid" 2>/dev/null || true; wait "$pub_pid" 2>/dev/null || true; fi
  pub_pid=""
}
cleanup() {
  stop_publisher
  rm -rf "$QUIPU_SHM_DIR"
}
trap cleanup EXIT

# Starts the publisher and waits for its "ready".
start_publisher() {
  rm -f "$QUIPU_SHM_DIR/ready"
  mkfifo "$QUIPU_SHM_DIR/ready"
  "$publisher/tools/igmp-publish" --static --groups "$groups" >"$QUIPU_SHM_DIR/ready" &
  pub_pid=$!
  local line=""
  read -r line <"$QUIPU_SHM_DIR/ready" || true
  [ "$line" = ready ] || { echo "igmp-publish did not get ready" >&2; exit 1; }
}

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

# The outputs to compare: publisher and shows with clocks that stand still,
# so that every run prints the same times.
if [ -n "$outdir" ]; then
  mkdir -p "$outdir"
  QEL_FIXED_CLOCK="100000,1700000000.25" start_publisher
  for ((c = 0; c < ${#cases[@]}; ++c)); do
    read -r -a args <<<"${cases[$c]}"
    for ((i = 0; i < ${#builds[@]}; ++i)); do
      QEL_FIXED_CLOCK="100000,1700000000.25" "${builds[$i]}/tools/igmp-show" "${args[@]}" >"$outdir/$c.$i.out" ||
        echo "${builds[$i]} ${cases[$c]}: exit code $?" >&2
    done
  done
  stop_publisher
fi

# The timed runs: the system clocks, as a user's shows read them.
start_publisher
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $groups groups"
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for ((c = 0; c < ${#cases[@]}; ++c)); do
  read -r -a args <<<"${cases[$c]}"
  declare -A times=() rss=()
  for ((r = 0; r < runs; ++r)); do
    for ((i = 0; i < ${#builds[@]}; ++i)); do
      m=$( { "${pin[@]}" /usr/bin/time -f "%e %M" "${builds[$i]}/tools/igmp-show" "${args[@]}" >/dev/null; } 2>&1 | tail -1)
      times[$i]+="${m% *} "
      rss[$i]+="${m#* } "
    done
  done
  declare -A before=() after=()
  if [ -n "$split" ]; then
    for ((r = 0; r < runs; ++r)); do
      for ((i = 0; i < ${#builds[@]}; ++i)); do
        trace="$QUIPU_SHM_DIR/trace"
        t0=$EPOCHREALTIME
        { DOVRA_TRACE='IgmpCapiModel=0x100' "${pin[@]}" "${builds[$i]}/tools/igmp-show" "${args[@]}" 2>&1 >/dev/null; } |
          while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$trace"
        t2=$EPOCHREALTIME
        t1=$(grep -m1 'render' "$trace" | cut -d' ' -f1)
        before[$i]+="$(echo "$t1 - $t0" | bc -l) "
        after[$i]+="$(echo "$t2 - $t1" | bc -l) "
      done
    done
  fi
  for ((i = 0; i < ${#builds[@]}; ++i)); do
    [ "$runs" -gt 0 ] || continue  # -n 0: the outputs only
    if [ -n "$split" ]; then
      printf '%s %s: to render %.2f s, render to exit %.2f s (medians)\n' "${builds[$i]}" "${args[*]}" \
        "$(echo "${before[$i]:-}" | median)" "$(echo "${after[$i]:-}" | median)"
    fi
    sorted=$(echo "${times[$i]:-}" | tr ' ' '\n' | grep -v '^$' | sort -g)
    t=$(echo "${times[$i]:-}" | median)
    rmax=$(echo "${rss[$i]:-}" | tr ' ' '\n' | grep -v '^$' | sort -g | tail -1)
    rmed=$(echo "${rss[$i]:-}" | median)
    printf '%s %s: median %s s (min %s, max %s), max RSS %d MB (median %d)\n' "${builds[$i]}" "${args[*]}" "$t" \
      "$(echo "$sorted" | head -1)" "$(echo "$sorted" | tail -1)" $((rmax / 1024)) $((rmed / 1024))
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
