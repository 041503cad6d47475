#!/usr/bin/env bash
# Trains on the bundled click log and classifies its test file.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
out="$build/demo"
mkdir -p "$out"

echo "== korvan_learn -c 1 examples/train.dat $out/model"
if "$build/korvan_learn" -c 1 "$here/train.dat" "$out/model"; then
  model="$out/model"
else
  # Until the trainers are built the learner stops after reading its data;
  # the hand-written model (the generator's hidden weights) stands in.
  echo "== (no trained model: classifying with examples/handmade.model)"
  model="$here/handmade.model"
fi

echo
echo "== korvan_classify examples/test.dat $model $out/predictions"
"$build/korvan_classify" "$here/test.dat" "$model" "$out/predictions"
echo
echo "Predictions: $out/predictions ($(wc -l < "$out/predictions") scores)"
