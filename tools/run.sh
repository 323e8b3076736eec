#!/usr/bin/env bash
# Set-up, build, then start the program: the game when one is installed in
# the data folder, else the built-in demo program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B out -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out -j"$(nproc)" --target kilnbrook-tcc
exec ./out/kilnbrook-tcc "$@"
