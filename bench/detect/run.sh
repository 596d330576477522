#!/usr/bin/env bash
# Language recognition measured on the machine's gettext catalogues: lumaglot's
# recognizer beside CLD2 alone, per language and bucket of words, with the
# cost per text, the batch and long-text budgets and the analysers' memory
# (bench/detect/detect_bench.cpp says how). The accuracy and its targets on
# each half of the domains (bench/detect/labelled_set.py --half): the tuning
# half, and the held-out half that no tuning reads; the costs once, on the
# tuning half.
#
# Usage: bench/detect/run.sh [rounds, default 3]
# JOBS limits the build's parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/../.."

rounds=${1:-3}
. bench/lib.sh

# The packages that ship the catalogues of the command-line tools' domains
# (the others come with every Debian system).
scripts/setup.sh gettext wget make gawk psmisc libc-l10n login
bench_build detect_bench
build=$bench_build

bench_begin
work=$bench_work
status=0
for half in tuning held-out; do
  python3 bench/detect/labelled_set.py --half "$half" >"$work/$half.tsv"
  echo "== the $half half" >&2
  if [ "$half" = tuning ]; then half_rounds=$rounds; else half_rounds=0; fi
  "$build/bench/detect/detect_bench" "$work/$half.tsv" "$half_rounds" || status=1
done
exit "$status"
