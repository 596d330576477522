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

. bench/lib.sh
scripts/setup.sh gettext wget make gawk psmisc libc-l10n login
bench_build lumaglot
bench_begin
bench_free_port port
bench_start server "$bench_build/app/lumaglot" --port "$port"
bench_wait_listening server "$port"
python3 bench/quality/quality.py "$port" "$count"
