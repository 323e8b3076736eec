#!/usr/bin/env bash
# Set-up, incremental build and every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B out -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out -j"$(nproc)"
ctest --test-dir out -j"$(nproc)" --output-on-failure --timeout 600
