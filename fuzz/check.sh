#!/usr/bin/env bash
# One short run of a harness from the tests: HARNESS WORK_DIR RUNS SEED_DIR...
# New inputs go into a fresh WORK_DIR, never into the seed folders.
set -eu
harness=$1 work=$2 runs=$3
shift 3
rm -rf "$work"
mkdir -p "$work/corpus"
cd "$work"
exec "$harness" -seed=1 -runs="$runs" -max_total_time=20 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 corpus "$@"
