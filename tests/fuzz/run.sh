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
  mkdir -p "$work" "$findings"
  echo "== $name: $seconds s"
  # The error messages of millions of inputs would bury the fuzzer's own
  # report; the harness that compares messages captures them itself.
  quiet=-close_fd_mask=3
  [ "$name" = reader_threads_fuzz ] && quiet=
  # The seeds come first; the working corpus keeps what earlier runs found.
  result=0
  "$build/tests/fuzz/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
      -max_len=4096 -print_final_stats=1 $quiet -artifact_prefix="$findings/" \
      "$work" "$here/corpus/$name" 2>"$build/fuzz-$name.log" || result=$?
  if [ "$result" -eq 0 ]; then
    grep -E "^(stat::number_of_executed_units|Done)" "$build/fuzz-$name.log" || true
  elif [ "$result" -eq 72 ]; then
    # libFuzzer's status after SIGINT or SIGTERM: stopped, not a finding.
    echo "== $name: interrupted"
    status=1
  else
    tail -n 60 "$build/fuzz-$name.log"
    echo "== $name: FINDING, status $result (input saved in $findings)"
    status=1
  fi
done
exit $status
