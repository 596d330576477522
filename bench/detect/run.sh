#!/usr/bin/env bash
# Language recognition measured on the machine's gettext catalogues: lumaglot's
# recognizer beside CLD2 alone, per language and bucket of words, with the
# cost per text, the batch and long-text budgets and the analysers' memory
# (bench/detect/detect_bench.cpp says how).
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
python3 bench/detect/labelled_set.py >"$work/set.tsv"
"$build/bench/detect/detect_bench" "$work/set.tsv" "$rounds"
