#!/usr/bin/env bash
# Lays every C and C++ source the repository tracks out as .clang-format says (clang-format 14, Debian 12's).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.hpp' '*.h' '*.c' '*.cc' | xargs -P "$(nproc)" -n 40 clang-format -i
