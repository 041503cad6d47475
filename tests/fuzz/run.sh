#!/usr/bin/env bash
# Runs every fuzz harness of a fuzz build for a bounded time, one after the
# other: run.sh BUILD_FOLDER SECONDS [HARNESS...]
set -euo pipefail
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for source in "$here"/*_fuzz.cpp; do harnesses+=("$(basename "$source" .cpp)"); done
fi
status=0
for name in "${harnesses[@]}"; do
  work="$build/fuzz-corpus/$name"
  findings="$build/fuzz-findings/$name"
  log="$build/fuzz-$name.log"
  mkdir -p "$work" "$findings"
  : >"$log"
  echo "== $name: $seconds s"
  # The error messages of millions of inputs would bury the fuzzer's own
  # report; the harness that compares messages captures them itself (and
  # the sanitizers' reports then go to files beside the log).
  quiet=-close_fd_mask=3
  [ "$name" = reader_threads_fuzz ] && quiet=
  # The example reader keeps every file's words until the process ends, and
  # maps a chunk per reading thread, so a harness runs in slices that each
  # start a fresh process on the corpus grown so far.
  slice=300
  [ "$name" = reader_threads_fuzz ] && slice=120
  left=$seconds
  runs=0
  result=0
  while [ "$left" -gt 0 ] && [ "$result" -eq 0 ]; do
    part=$((left < slice ? left : slice))
    # The seeds come first; the working corpus keeps what earlier runs found.
    ASAN_OPTIONS=${ASAN_OPTIONS:-log_path=$build/fuzz-$name.asan} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-log_path=$build/fuzz-$name.ubsan:print_stacktrace=1} \
      "$build/tests/fuzz/$name" -max_total_time="$part" -timeout=20 -rss_limit_mb=4096 \
      -max_len=4096 -print_final_stats=1 $quiet -artifact_prefix="$findings/" \
      "$work" "$here/corpus/$name" 2>>"$log" || result=$?
    done_runs=$(grep -oE "^Done [0-9]+" "$log" | tail -n 1 | cut -d' ' -f2)
    [ "$result" -eq 0 ] && runs=$((runs + ${done_runs:-0}))
    left=$((left - part))
  done
  if [ "$result" -eq 0 ]; then
    echo "== $name: $runs runs, no finding"
  elif [ "$result" -eq 72 ]; then
    # libFuzzer's status after SIGINT or SIGTERM: stopped, not a finding.
    echo "== $name: interrupted"
    status=1
  else
    tail -n 60 "$log"
    cat "$build/fuzz-$name".asan* "$build/fuzz-$name".ubsan* 2>/dev/null | head -n 60 || true
    echo "== $name: FINDING, status $result (input saved in $findings)"
    status=1
  fi
done
exit $status
