#!/usr/bin/env bash
# Runs the README's examples of the options and of compressed files on the
# bundled data, and checks what they print.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$here/train.dat" "$here/test.dat" .
learn="$build/korvan_learn"
classify="$build/korvan_classify"

"$learn" -c 1 --threads 1 --clip 5 train.dat model | grep -F "NOTE: Propensity weights clipped at 5: 49 of 500 rankings clipped"
"$classify" --threads 4 test.dat model predictions >/dev/null

"$learn" -c 1 -e 0.001 train.dat model | grep -E 'eps=|duality|dval|pval'

"$learn" -c 1 --max-iterations 3 train.dat model | grep -F "WARNING: Stopped after 3 iterations (--max-iterations)"
"$learn" -c 1 -w 0 --max-iterations 6 train.dat model | grep -F "The last model is not the best one found"

"$classify" -v 0 --eval full "$root/tests/fixtures/classify/graded.dat" "$root/tests/fixtures/classify/linear.model" \
  predictions | grep -F "Avg NDCG@10: 0.7533"

if command -v gzip >/dev/null && command -v zstd >/dev/null; then
  "$learn" -v 0 -c 1 train.dat plain.model >/dev/null
  "$classify" -v 0 test.dat plain.model plain.predictions > plain.out
  gzip -k test.dat
  zstd -q -k train.dat
  "$learn" -v 0 -c 1 train.dat.zst model >/dev/null
  cmp model plain.model
  "$classify" -v 0 test.dat.gz model predictions > out
  cmp predictions plain.predictions
  cmp out plain.out
  zstd -q -c model | "$classify" -v 0 test.dat /dev/stdin predictions > out
  cmp predictions plain.predictions
  echo "compressed files: same models and predictions as the plain files"
fi
