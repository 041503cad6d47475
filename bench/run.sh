#!/usr/bin/env bash
# Runs every benchmark of the build folder given as $1 (default: build).
#
# A benchmark <name>_bench that needs arguments or data has a function
# run_<name> below, called with the path of the executable; every other one
# runs without arguments. Generated data goes to $KORVAN_BENCH_DATA (default:
# <build>/bench-data) and is kept for later runs; delete it to regenerate.
set -euo pipefail

build=${1:-build}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
data=${KORVAN_BENCH_DATA:-$build/bench-data}
jobs=$(nproc 2>/dev/null || echo 2)

# clicklog NAME RANKINGS: path of a click log of RANKINGS rankings of 15
# documents (50 non-zeros of 700 features each), made once.
clicklog() {
  local file="$data/clicklog-$1.dat"
  if [ ! -s "$file" ]; then
    mkdir -p "$data"
    echo "generating $file" >&2
    python3 "$root/tools/make_clicklog.py" --rankings "$2" --candidates 15 --nonzeros 50 \
      --features 700 --seed 1 --jobs "$jobs" -o "$file.tmp" >&2
    mv "$file.tmp" "$file"
  fi
  echo "$file"
}

# Each file is read on one core, then with the threads the reader chooses.
run_reader() {
  local file
  for file in "$(clicklog 200k 13334)" "$(clicklog 2m 133334)"; do
    "$1" "$file" 3 1
    "$1" "$file" 3 0
  done
}

# The line parser alone, on the first 512 MB of the larger log, on one core.
run_parse() {
  local cpu
  cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
  taskset -c "$cpu" "$1" "$(clicklog 2m 133334)" 512 5
}

# A set built from arrays against the same set read from its file, on one
# core and with the threads the library chooses.
run_arrays() {
  local file
  for file in "$(clicklog 200k 13334)" "$(clicklog 1m 66667)"; do
    "$1" "$file" 7 1
    "$1" "$file" 7 0
  done
}

# The learner's whole read (read and grouped into rankings), one read per
# process, three processes on one core, then three with the chosen threads.
run_rankings() {
  local file cpu i
  file=$(clicklog 2m 133334)
  cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
  for i in 1 2 3; do taskset -c "$cpu" "$1" "$file" 1; done
  for i in 1 2 3; do "$1" "$file" 0; done
}

# The classifier needs a model: trained afresh on the bundled example data
# (700 features, like the click logs), then applied to a log of about a
# million documents.
run_classify() {
  local model="$data/example.model"
  mkdir -p "$data"
  rm -f "$model"
  "$build/korvan_learn" -c 1 "$root/examples/train.dat" "$model" >/dev/null
  "$1" "$build/korvan_classify" "$(clicklog 1m 66667)" "$model" 3
}

# trainlog NAME RANKINGS FEATURES: path of a click log of RANKINGS rankings
# of 20 documents (50 non-zeros of FEATURES features each), made once.
trainlog() {
  local file="$data/trainlog-$1.dat"
  if [ ! -s "$file" ]; then
    mkdir -p "$data"
    echo "generating $file" >&2
    python3 "$root/tools/make_clicklog.py" --rankings "$2" --candidates 20 --nonzeros 50 \
      --features "$3" --seed 1 --jobs "$jobs" -o "$file.tmp" >&2
    mv "$file.tmp" "$file"
  fi
  echo "$file"
}

# Training with -c 1 (default -w 3) on one processor, then on all.
run_train() {
  local file cpu
  cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
  for file in "$(trainlog 1k 1000 700)" "$(trainlog 10k 10000 700)" "$(trainlog 100k 100000 700)" \
              "$(trainlog 10k-1m 10000 1000000)"; do
    taskset -c "$cpu" "$1" "$file" 1
    "$1" "$file" 1
  done
  near_duplicates
  heavy_tailed
  kernel_runs
  large_c
}

# The learner on the tiny near-duplicate sets of the tests (-c 10, every
# -w): each subproblem of the inner solver is nearly singular there. Wall
# time of the whole program, min and median of five runs.
near_duplicates() {
  local file w i times
  for file in "$root"/tests/fixtures/learn/near_duplicates_*.dat; do
    for w in 0 1 2 3 4; do
      times=()
      for i in 1 2 3 4 5; do
        local start end
        start=$(date +%s.%N)
        "$build/korvan_learn" -c 10 -w "$w" "$file" "$data/near_duplicates.model" >/dev/null
        end=$(date +%s.%N)
        times+=("$(echo "$end - $start" | bc)")
      done
      printf '%s\n' "${times[@]}" | sort -g | awk -v f="$(basename "$file")" -v w="$w" \
        '{t[NR] = $1} END {printf "near duplicates %s -c 10 -w %s: min %.3f s, median %.3f s (5 runs)\n", f, w, t[1], t[3]}'
    done
  done
}

# Runs a command three times and prints LABEL with the min and median of
# its wall times, or "LABEL: over 60 s" when a run fails or takes longer
# (then it is not repeated).
three_runs() {
  local label=$1 times=() i start end
  shift
  for i in 1 2 3; do
    start=$(date +%s.%N)
    if ! timeout 60 "$@" >/dev/null; then
      echo "$label: over 60 s"
      return
    fi
    end=$(date +%s.%N)
    times+=("$(echo "$end - $start" | bc)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk -v a="$label" \
    '{t[NR] = $1} END {printf "%s: min %.3f s, median %.3f s (3 runs)\n", a, t[1], t[2]}'
}

# The learner on a heavier near-duplicate log with heavy-tailed
# propensities (40 queries of 27 documents, propensities up to 1000, three
# target levels, 1,080 lines) at -e 0.1, one processor: wall time of the
# whole program, min and median of three runs, or the 60 s a run was
# stopped at (then it is not repeated).
heavy_tailed() {
  local file="$data/heavy3.dat" cpu c w
  if [ ! -s "$file" ]; then
    mkdir -p "$data"
    python3 "$root/tools/make_neardup.py" --queries 40 --docs 27 --features 700 --nonzeros 30 --max-cost 1000 \
      --copies 0.3 --seed 2 --levels 3 > "$file.tmp"
    mv "$file.tmp" "$file"
  fi
  cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
  for c in 1 100 1000; do
    for w in 0 3; do
      three_runs "heavy-tailed log -c $c -e 0.1 -w $w" \
        taskset -c "$cpu" "$build/korvan_learn" -c "$c" -e 0.1 -w "$w" "$file" "$data/heavy3.model"
    done
  done
}

# The learner under the RBF kernel (-c 1 -t 2) on the first 40 rankings of
# the bundled example data (400 lines) with the n-slack trainer, -w 3 and
# -w 4, and on the whole file with -w 3, one processor: wall time of the
# whole program, min and median of five runs.
kernel_runs() {
  local file="$data/kernel-400.dat" cpu args label i times
  if [ ! -s "$file" ]; then
    mkdir -p "$data"
    head -n 400 "$root/examples/train.dat" > "$file.tmp"
    mv "$file.tmp" "$file"
  fi
  cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
  for args in "-w 0 $file" "-w 3 $file" "-w 4 $file" "-w 3 $root/examples/train.dat"; do
    times=()
    for i in 1 2 3 4 5; do
      local start end
      start=$(date +%s.%N)
      # shellcheck disable=SC2086
      taskset -c "$cpu" "$build/korvan_learn" -c 1 -t 2 $args "$data/kernel.model" >/dev/null
      end=$(date +%s.%N)
      times+=("$(echo "$end - $start" | bc)")
    done
    label=${args//$data\//}
    printf '%s\n' "${times[@]}" | sort -g | awk -v a="${label//$root\//}" \
      '{t[NR] = $1} END {printf "rbf kernel -c 1 -t 2 %s: min %.3f s, median %.3f s (5 runs)\n", a, t[1], t[3]}'
  done
}

# The learner at a large C on the small sets of the tests where the
# optimum lies far along nearly dependent rows (twelve rankings of three
# target levels; twelve of near copies with propensities up to 54), every
# -w at -c 1e6 and 1e9, and the bundled example data at -c 1e9: wall time
# of the whole program on one processor, min and median of three runs, or
# the 60 s a run was stopped at (then it is not repeated).
large_c() {
  local file cpu c w name
  cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')
  for file in "$root/tests/fixtures/learn/three_levels_12.dat" "$root/tests/fixtures/learn/near_duplicates_12x3_costs.dat" \
              "$root/examples/train.dat"; do
    name=$(basename "$file")
    for c in 1e6 1e9; do
      for w in 0 1 2 3 4; do
        if [ "$name" = train.dat ] && { [ "$c" != 1e9 ] || [ "$w" != 3 ]; }; then continue; fi
        three_runs "large C $name -c $c -w $w" \
          taskset -c "$cpu" "$build/korvan_learn" -c "$c" -w "$w" "$file" "$data/large_c.model"
      done
    done
  done
}

status=0
found=0
for exe in "$build"/bench/*_bench; do
  [ -x "$exe" ] || continue
  found=1
  name=$(basename "$exe")
  echo "== ${name}"
  if declare -F "run_${name%_bench}" >/dev/null; then
    "run_${name%_bench}" "$exe" || status=1
  else
    "$exe" || status=1
  fi
done
if [ "$found" = 0 ]; then
  echo "no benchmarks in $build/bench (configure with -DKORVAN_BENCH=ON and build first)" >&2
  exit 1
fi
exit "$status"
