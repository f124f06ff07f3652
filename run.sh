#!/usr/bin/env bash
# Sets up, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target lxdemo
exec build/default/tools/lxdemo "$@"
