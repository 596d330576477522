#!/usr/bin/env bash
# Translation quality of a default install, as chrF against the gettext
# catalogues' own references (bench/quality/quality.py says how): starts
# lumaglot on a free loopback port, scores, stops it.
#
# Usage: bench/quality/run.sh [texts per language, default 300]
# JOBS limits the build's parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/../.."

count=${1:-300}
jobs=${JOBS:-$(nproc)}
build=build-bench

scripts/setup.sh gettext wget make gawk psmisc libc-l10n login
echo "== building lumaglot (Release) in $build" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMAGLOT_TESTS=OFF -DLUMAGLOT_BENCH=ON >/dev/null
cmake --build "$build" --target lumaglot -j"$jobs" >/dev/null

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$build/app/lumaglot" --port "$port" 2>/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done
python3 bench/quality/quality.py "$port" "$count"
