#!/usr/bin/env bash
# Sets up the machine, builds qz and runs `qz serve` with any further arguments. The daemon keeps the build
# type's -O2 whatever the folder was configured with before.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh packages
cmake -S . -B build -G Ninja -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=OFF -DQZ_UNITY=ON -DQZ_OPTIMIZE= >/dev/null
# One compile per core: a batch of the daemon's sources takes up to 3 GB at -O2.
cmake --build build --target qz -j "$(nproc)"
exec build/src/qz serve "$@"
