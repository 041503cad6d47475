#!/usr/bin/env bash
# The 1-slack trainer on 1, 2, 4 and 8 processes of one machine (one thread
# each), and 1 x 8 and 2 x 4 threads, on a click log of 1M rankings; three
# runs of each. Needs the MPI build: `make mpi`, then
#   bash bench/mpi/run.sh [build-mpi] [work directory]
set -euo pipefail
build=${1:-build-mpi}
work=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")/../.." && pwd)
log="$work/clicks-1m.dat"
[ -f "$log" ] || /usr/bin/python3 "$here/tools/make_clicklog.py" --rankings 1000000 --candidates 5 \
  --features 1000 --nonzeros 10 --seed 1 --jobs 6 --output "$log"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
for run in 1 2 3; do
  for k in 1 2 4 8; do
    mpirun -q --oversubscribe -np "$k" "$build/bench/train_mpi_bench" "$log" 100 1
  done
  # Threads inside processes: Open MPI binds a process to one core unless told not to.
  mpirun -q --bind-to none -np 1 "$build/bench/train_mpi_bench" "$log" 100 8
  mpirun -q --bind-to none -np 2 "$build/bench/train_mpi_bench" "$log" 100 4
done
