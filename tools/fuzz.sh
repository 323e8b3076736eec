#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, in out/fuzz) and runs each for a
# bounded time, side by side:  bash tools/fuzz.sh [SECONDS] [HARNESS...]
# SECONDS defaults to 600; HARNESS names (json, le, ...) default to all.
# At most KLB_FUZZ_CORES (default 6) run at once. Corpora grow in
# out/fuzz-corpus/NAME, logs and any crash input land in out/fuzz-runs/NAME.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
cores=${KLB_FUZZ_CORES:-6}
command -v clang++ >/dev/null || { echo "fuzz: clang++ is missing (tools/setup.sh installs it)"; exit 1; }
cmake -S . -B out -G Ninja >/dev/null
cmake --build out --target klb_fuzz fuzz_seeds

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do n=${f#fuzz/fuzz_}; names+=("${n%.cpp}"); done
fi
root=$PWD
run_one() {
  local name=$1 seeds=()
  local run=$root/out/fuzz-runs/$name corpus=$root/out/fuzz-corpus/$name
  rm -rf "$run" && mkdir -p "$run" "$corpus"
  [ -d "$root/fuzz/seeds/$name" ] && seeds+=("$root/fuzz/seeds/$name")
  [ -d "$root/out/fuzz-seeds/$name" ] && seeds+=("$root/out/fuzz-seeds/$name")
  cd "$run"
  "$root/out/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$corpus" "${seeds[@]}" >log 2>&1 && echo ok >status || echo failed >status
}
export -f run_one
export root seconds
printf '%s\n' "${names[@]}" | xargs -P "$cores" -I{} bash -c 'run_one {}'

failed=0
# The corpus as libFuzzer holds it at the end (inputs/size); the folder keeps
# every input ever added.
printf '%-10s %8s %10s %12s %14s %12s\n' harness result runs execs/s corpus folder
for name in "${names[@]}"; do
  run=out/fuzz-runs/$name
  status=$(cat "$run/status" 2>/dev/null || echo missing)
  execs=$(grep -o 'average_exec_per_sec: *[0-9]*' "$run/log" | grep -o '[0-9]*$' || echo '?')
  runs=$(grep -o 'number_of_executed_units: *[0-9]*' "$run/log" | grep -o '[0-9]*$' || echo '?')
  corp=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$run/log" | tail -1 | cut -d' ' -f2)
  units=$(find "out/fuzz-corpus/$name" -type f | wc -l)
  printf '%-10s %8s %10s %12s %14s %12s\n' "$name" "$status" "$runs" "$execs" "${corp:-?}" "$units"
  if [ "$status" != ok ]; then
    failed=1
    grep -E 'ERROR|runtime error|property failed|Test unit written' "$run/log" | head -5 | sed 's/^/    /'
  fi
done
exit $failed
