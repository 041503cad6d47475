#!/usr/bin/env bash
# Trains on the bundled click log and classifies its test file.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
out="$build/demo"
mkdir -p "$out"

echo "== korvan_learn -c 1 examples/train.dat $out/model"
"$build/korvan_learn" -c 1 "$here/train.dat" "$out/model"

echo
echo "== korvan_classify examples/test.dat $out/model $out/predictions"
"$build/korvan_classify" "$here/test.dat" "$out/model" "$out/predictions"
echo
echo "Predictions: $out/predictions ($(wc -l < "$out/predictions") scores)"
