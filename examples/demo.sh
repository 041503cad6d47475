#!/usr/bin/env bash
# Trains on the bundled examples and classifies the test file.
set -euo pipefail
build=${1:-build}
echo "The demo is not available yet."
