#!/usr/bin/env bash
# Hostile clients against one fresh lumaglot server on loopback, each figure
# printed beside a reference run made in the same session and beside its
# target:
#  - bodies: 16 connections at once, each sending one 4 MiB body of one
#    hostile kind (deep arrays, deep objects in an ignored member, a wide
#    ignored member, numbers as texts, many texts then a number); reference:
#    16 small bad requests at once. Peak RSS (target <= 300 MB) and the time
#    until RSS is back under 20 MB after the last answer (target <= 5 s);
#  - slow uploads: 200 connections each sending 4 MiB - 1 of a 4 MiB body,
#    which stay incomplete: how many are held and how many refused (503) once
#    the 256 MiB of request bytes are taken, the peak RSS (target <= 300 MB)
#    and RSS again after the 15-s deadline has closed them (target <= 20 MB
#    within 5 s);
#  - a connection flood: 10,000 idle connections (LUMAGLOT_MAX_CONNECTIONS
#    at its default, 512): how many are held, how fast the rest are turned
#    away, and GET /health during the flood against /health on the idle
#    server (target: answered within 1 s, never blocked);
#  - hangs: SIGSTOP of each program of an en->es pipeline during a 200-text
#    batch: the answer and its time (target: 200 within 10 s; reference: the
#    batch without a hang), and whether the pair's other pipelines are the
#    same processes afterwards.
# Exit status 1 when a target is missed. Not in CI.
#
# Usage: bench/hostile/run.sh
# LUMAGLOT names a binary to use instead of building one; JOBS limits the
# build's parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/../.."

binary=${LUMAGLOT:-}
if [ -z "$binary" ]; then
  . bench/lib.sh
  bench_build lumaglot
  binary=$bench_build/app/lumaglot
fi

# The flood holds 10,000 sockets in this process.
ulimit -n "$(ulimit -Hn)"

# The driver starts the server in a session of its own and stops it by pid
# when it ends, also on Ctrl-C or SIGTERM.
exec python3 bench/hostile/hostile.py --binary "$binary"
