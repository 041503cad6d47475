#!/usr/bin/env bash
# Korvan against the pairwise-SVM route (liblinear, scikit-learn): installs
# what the comparison needs from Debian's packages, then runs compare.py
# with the arguments given (see bench/compare/README.md; --help lists them).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

need=()
command -v liblinear-train >/dev/null 2>&1 || need+=(liblinear-tools)
[ -x /usr/bin/time ] || need+=(time)
command -v taskset >/dev/null 2>&1 || need+=(util-linux)
/usr/bin/python3 -c 'import sklearn, scipy, numpy' >/dev/null 2>&1 || need+=(python3-sklearn)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${need[@]}" >&2
fi

exec /usr/bin/python3 "$here/compare.py" "$@"
