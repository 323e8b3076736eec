#!/usr/bin/env bash
# Builds what the cost and speed benchmarks need and prints their tables:
# translation and module build against code size, the cached start of each
# program and the idle cost of a waiting game, then guest speed of the
# compute kernels under TinyCC, gcc, native code and Unicorn, then what an
# idle launcher window costs (under Xvfb).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B out -G Ninja >/dev/null
cmake --build out -j"$(nproc)" --target kilnbrook-tcc demo bench_translate bench_startup bench_guest_speed \
  bench_launcher_idle bench_inputs
out/bench/translate
out/bench/startup
out/bench/guest_speed
out/bench/launcher_idle
