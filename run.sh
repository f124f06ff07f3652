#!/usr/bin/env bash
# Sets up, builds, and runs the main job: a short demo of lxq, the record
# manager's command-line tool (scripts/lxq-demo), on 100,000 made-up records.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target lxq
exec scripts/lxq-demo build/default/tools/lxq "$@"
