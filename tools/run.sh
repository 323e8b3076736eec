#!/usr/bin/env bash
# Set-up, build, then start the program: with a display its launcher window
# (where the built-in demo's folder out/demo/game can be chosen like a game);
# without one, headless, the installed game when the data folder holds one,
# else the built-in demo program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B out -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out -j"$(nproc)" --target kilnbrook-tcc
data="${XDG_DATA_HOME:-$HOME/.local/share}/Kilnbrook2"
if [ $# -gt 0 ]; then
  exec ./out/kilnbrook-tcc "$@"
fi
if [ -n "${DISPLAY:-}" ]; then
  if [ ! -f "$data/game/H2.EXE" ]; then
    echo "run: no game installed in $data; to try the built-in demo, choose the folder $PWD/out/demo/game"
  fi
  exec ./out/kilnbrook-tcc
fi
if [ -f "$data/game/H2.EXE" ]; then
  exec ./out/kilnbrook-tcc --headless --user-dir "$data"
fi
# Without a display: the demo headless, a screenshot every second into out/shots.
echo "run: no game installed in $data; playing the built-in demo (out/demo/game)"
mkdir -p out/shots
echo "run: no display; screenshots go to out/shots"
exec ./out/kilnbrook-tcc -g out/demo/game --user-dir "$data" --headless --quit-after 30 \
  --shots out/shots --shot-ms 1000 -- show
