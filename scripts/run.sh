#!/usr/bin/env bash
# Installs what is missing, makes a Release build and starts the server from
# the run/ working folder with the bundled server-assets/ and a default world.
# Arguments are passed to the server (e.g. --server.port=2000 --verbose).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQX_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc 2>/dev/null || echo 2)"

server="$root/build-release/quarnix-server"
if [ ! -x "$server" ]; then
  echo "run.sh: built the libraries; the server entry point does not exist yet."
  exit 0
fi

mkdir -p run
cd run
exec "$server" --assets-dir="$root/server-assets" "$@"
