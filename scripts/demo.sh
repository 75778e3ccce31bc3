#!/usr/bin/env bash
# The main job: installs what is missing, builds everything and runs
# KSSService.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

build/release/service/KSSService /help
