#!/usr/bin/env bash
# Runs every benchmark of the build folder given as $1.
set -euo pipefail
build=${1:-build}
echo "no benchmarks yet"
