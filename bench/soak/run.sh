#!/usr/bin/env bash
# A soak test: a hostile mixed load for some minutes on one lumaglot server
# and four native-messaging hosts, on loopback, with every answer checked
# against a quiet run made first, while a killer sends SIGKILL to a random
# Apertium program of the server or of a host every few seconds, or stops it
# (SIGSTOP, and SIGCONT after a random 0-40 s).
#  - 32 HTTP client threads: translation batches of 1-50 texts (en->es,
#    es->en, en->ca, auto), health, preflights, unknown routes, bad JSON,
#    wrong origins, wrong tokens, the size limits and their boundaries, slow
#    senders (a byte a second) and clients that vanish mid-body;
#  - 4 long-lived `lumaglot --native-messaging` hosts fed good and broken
#    frames (a frame that ends a host must end it cleanly; it is restarted);
#  - the server's RSS and descriptors every second, printed for a warm-up
#    and then per minute (last sample and floor; descriptors for pipeline
#    programs apart from the rest), zombies, crashes, orphans.
# Must be zero, else exit status 1: wrong answers, failed good requests (one
# after two kills of its process while it was open is printed apart and not
# counted: its texts may have been in two deaths; SOAK_STRICT=1 counts it),
# hung requests, zombies, crashes, orphaned programs, output on standard error.
# Not in CI.
#
# Usage: bench/soak/run.sh [minutes, default 10]
# CLIENTS, HOSTS, KILL_EVERY (seconds, a range such as 2-5), HANG_SHARE (the
# share of strikes that are hangs, default 0.5), WARMUP (seconds
# of load before the measured minutes, default 120), SEED and SOAK_STRICT tune
# the run; LUMAGLOT names a binary to use instead of building one; JOBS
# limits the build's parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/../.."

minutes=${1:-10}

binary=${LUMAGLOT:-}
if [ -z "$binary" ]; then
  . bench/lib.sh
  scripts/setup.sh
  bench_build lumaglot
  binary=$bench_build/app/lumaglot
fi

# The driver starts the server and the hosts in sessions of their own and
# stops them by pid when it ends, also on Ctrl-C or SIGTERM.
exec python3 bench/soak/soak.py --binary "$binary" --minutes "$minutes"
