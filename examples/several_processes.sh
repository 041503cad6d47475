#!/usr/bin/env bash
# Trains on the bundled click log with 1 and with 3 processes and checks
# that both write the model korvan_learn writes. Needs the MPI build.
set -euo pipefail
build=${1:-build-mpi}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

"$build/korvan_learn" -c 1 "$here/train.dat" "$out/one.model" > /dev/null
for k in 1 3; do
  echo "== mpirun -np $k korvan_learn_mpi -c 1 examples/train.dat model"
  mpirun -q --oversubscribe -np "$k" "$build/korvan_learn_mpi" -c 1 "$here/train.dat" "$out/mpi.model" | tail -3
  cmp "$out/one.model" "$out/mpi.model" && echo "same model as korvan_learn"
done
