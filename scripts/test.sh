#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. QZ_SANITIZE=address|thread selects a
# sanitizer build in its own folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
san="${QZ_SANITIZE:-}"
build="build${san:+-$san}"
cmake -S . -B "$build" -G Ninja -DQZ_SANITIZE="$san" >/dev/null
cmake --build "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
