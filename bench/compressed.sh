#!/usr/bin/env bash
# Reading compressed click logs: the example reader on a log of about 1 GB
# (133334 rankings of 15 documents, as reader_bench's largest file), plain,
# gzip (-6) and zstd (-3), against decompressing alone (`zcat | wc -l`,
# `zstdcat | wc -l`). Each figure is one fresh process; the script prints
# the minimum and the median of RUNS runs (default 5) in seconds and as GB/s
# of compressed bytes and of text.
#
#   bash bench/compressed.sh [BUILD [RUNS]]
#
# Data goes to $KORVAN_BENCH_DATA (default: BUILD/bench-data) and is kept.
set -euo pipefail

build=${1:-build}
runs=${2:-5}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
data=${KORVAN_BENCH_DATA:-$build/bench-data}
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$data"

text="$data/clicklog-2m.dat"
if [ ! -s "$text" ]; then
  echo "generating $text" >&2
  python3 "$root/tools/make_clicklog.py" --rankings 133334 --candidates 15 --nonzeros 50 \
    --features 700 --seed 1 --jobs "$jobs" -o "$text.tmp" >&2
  mv "$text.tmp" "$text"
fi
[ -s "$text.gz" ] || { echo "compressing $text.gz" >&2; gzip -6 -c "$text" > "$text.gz.tmp"; mv "$text.gz.tmp" "$text.gz"; }
[ -s "$text.zst" ] || { echo "compressing $text.zst" >&2; zstd -q -3 -T0 -c "$text" > "$text.zst.tmp"; mv "$text.zst.tmp" "$text.zst"; }

size() { stat -c %s "$1"; }
now() { date +%s.%N; }
text_bytes=$(size "$text")

# min and median of the numbers on standard input
stats() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m }'; }

# report WHAT FILE SECONDS...: one line of the table
report() {
  local what=$1 file=$2
  shift 2
  printf '%s\n' "$@" | stats | awk -v what="$what" -v c="$(size "$file")" -v t="$text_bytes" '{
    printf "| %s | %.3f / %.3f | %.2f / %.2f | %.2f / %.2f |\n", what, $1, $2, c / $1 / 1e9, c / $2 / 1e9, t / $1 / 1e9, t / $2 / 1e9 }'
}

reader() {  # seconds of read_documents on the file, first run of a fresh process
  "$build/bench/reader_bench" "$1" 1 "${2:-0}" | awk '/read_documents, first/ { print $(NF - 3) }'
}
pipe() {  # seconds of `$1 FILE | wc -l`
  local t0
  t0=$(now)
  "$1" "$2" | wc -l > /dev/null
  awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }'
}

cat "$text" "$text.gz" "$text.zst" > /dev/null  # into the page cache
echo "text $(size "$text") bytes, gzip $(size "$text.gz"), zstd $(size "$text.zst"); $(nproc) processors"
echo
echo "| what | seconds, min / median | GB/s of the file read, min time / median | GB/s of text, min time / median |"
echo "|---|---|---|---|"
for what in plain gzip zstd; do
  case $what in
    plain) file=$text ;;
    gzip) file=$text.gz ;;
    zstd) file=$text.zst ;;
  esac
  times=()
  for ((r = 0; r < runs; r++)); do times+=("$(reader "$file")"); done
  report "read_documents, $what" "$file" "${times[@]}"
  if [ "$what" != plain ]; then
    times=()
    for ((r = 0; r < runs; r++)); do times+=("$(reader "$file" 1)"); done
    report "read_documents, $what, 1 parse thread" "$file" "${times[@]}"
    tool=zcat
    [ "$what" = zstd ] && tool=zstdcat
    times=()
    for ((r = 0; r < runs; r++)); do times+=("$(pipe "$tool" "$file")"); done
    report "\`$tool \| wc -l\`" "$file" "${times[@]}"
  fi
done
