#!/usr/bin/env bash
# Installs what the build, the tests and the fixtures need; does nothing
# when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build pkg-config ccache libgtest-dev
  libsdl2-dev libtcc-dev tcc libcapstone-dev libstb-dev libfluidsynth-dev libadplug-dev
  libsodium-dev curl
  nasm gcc-multilib libunicorn-dev xvfb timgm6mb-soundfont clang binutils zlib1g-dev python3
  openssl minisign netpbm xdg-utils zenity)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! command -v npm >/dev/null 2>&1; then
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# Fonts embedded into the UI, pinned by package-lock.json.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
fi
