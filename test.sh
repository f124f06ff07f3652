#!/usr/bin/env bash
# Sets up, configures, builds and runs every test (preset "default", or the one given).
set -euo pipefail
cd "$(dirname "$0")"
preset="${1:-default}"
scripts/setup
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset"
