#!/usr/bin/env bash
# The Apertium engine (en->es) measured in one run against its references:
#  - throughput of one session with one pipeline and with P pipelines, all
#    texts in one translations() call and the same texts as calls of 20,
#    against `apertium -u eng-spa` on the whole corpus file in one process (and
#    a bare -z pipeline with no session, and P of them side by side);
#  - latency of short sentences one call at a time on a warm session, p50 and
#    p99, against the same sentences through a bare -z pipeline;
#  - PSS of a warm session's programs with one and with P pipelines, against
#    one bare pipeline;
#  - a lumaglot server whose sessions have all gone idle: its child processes
#    and RSS.
# Targets: throughput ratio >= 0.8 for the one call with P=1 and >= 2.5 with
# P pipelines; latency p50 < 4 ms; an idle server has no children and an RSS
# of at most 10 MB.
#
# The corpus, about 1 MB of English that every Debian machine has: the licence
# texts in /usr/share/common-licenses (base-files), then the copyright files
# in /usr/share/doc of the packages that are Essential or of Priority
# required, in name order, repeated until 1 MB, cut at a line end. The
# benchmark cuts it into about 2000 texts, at paragraph or line ends.
#
# Usage: bench/engine/run.sh [rounds, default 3 [latency calls, default 1000]]
# JOBS limits the build's parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/../.."

rounds=${1:-3}
calls=${2:-1000}

. bench/lib.sh
scripts/setup.sh
bench_build engine_bench lumaglot
build=$bench_build
# The server and its pipeline programs are stopped by pid when the script ends.
bench_begin
work=$bench_work

sources() {
  find /usr/share/common-licenses -maxdepth 1 -type f | LC_ALL=C sort
  dpkg-query -W -f '${Package} ${Priority} ${Essential}\n' |
    awk '$2 == "required" || $3 == "yes" { print $1 }' | LC_ALL=C sort -u |
    while read -r package; do
      if [ -f "/usr/share/doc/$package/copyright" ]; then
        readlink -f "/usr/share/doc/$package/copyright"
      fi
    done | awk '!seen[$0]++'
}
sources >"$work/sources"

python3 - "$work/sources" "$work/corpus.txt" <<'PY'
import sys
SIZE = 1_000_000
paths = open(sys.argv[1]).read().split("\n")
texts = [open(p, "rb").read().rstrip(b"\n") + b"\n\n" for p in paths if p]
corpus = b""
while len(corpus) < SIZE:
    for text in texts:
        corpus += text
        if len(corpus) >= SIZE:
            break
corpus = corpus[: corpus.rindex(b"\n", 0, SIZE) + 1]
open(sys.argv[2], "wb").write(corpus)
PY
licences=$(grep -c '^/usr/share/common-licenses/' "$work/sources" || true)
copyrights=$(grep -vc '^/usr/share/common-licenses/' "$work/sources" || true)
source_bytes=$(xargs cat <"$work/sources" | wc -c)
echo "corpus: $licences files of /usr/share/common-licenses and the copyright files of $copyrights" \
  "Essential or required packages ($source_bytes bytes), repeated to $(stat -c %s "$work/corpus.txt") bytes" >&2
echo "copyright files of: $(grep -v '^/usr/share/common-licenses/' "$work/sources" |
  sed 's|^/usr/share/doc/\([^/]*\)/copyright$|\1|' | tr '\n' ' ')" >&2
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2

"$build/bench/engine/engine_bench" "$work/corpus.txt" "$rounds" "$calls"

# A server whose sessions have all gone idle: LUMAGLOT_IDLE_SECONDS=2, a
# request of about 40 KB through each of two pairs (so that several pipelines
# start), then a wait until the pipelines have been stopped.
bench_free_port port
bench_start server env LUMAGLOT_IDLE_SECONDS=2 "$build/app/lumaglot" --port "$port"
bench_wait_listening server "$port"
server=${bench_pid_of[server]}
python3 - "$port" "$work/corpus.txt" <<'PY'
import json, sys, urllib.request
port, corpus = int(sys.argv[1]), open(sys.argv[2], encoding="utf-8").read()
texts = [corpus[i:i + 400] for i in range(0, 40000, 400)]
for target in ("es", "ca"):
    body = json.dumps({"texts": texts, "from": "en", "to": target}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/translate", body,
                                     {"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=120) as reply:
        assert len(json.load(reply)["translations"]) == len(texts)
PY
children() { cat /proc/"$server"/task/*/children | wc -w; }
busy_rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$server/status")
busy_children=$(children)
for _ in $(seq 100); do
  [ "$(children)" -eq 0 ] && break
  sleep 0.1
done
sleep 0.5
idle_children=$(children)
idle_rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$server/status")
echo
echo "Idle server (LUMAGLOT_IDLE_SECONDS=2, after en->es and en->ca requests of 40 KB)"
echo "  right after the requests: $busy_children child processes, RSS $((busy_rss / 1024)) MB"
echo "  idle: $idle_children child processes, RSS $(awk -v kb="$idle_rss" 'BEGIN { printf "%.1f", kb / 1024 }') MB"
verdict() { if [ "$1" = 1 ]; then echo met; else echo "NOT met"; fi; }
echo "target idle server: no child process, $(verdict $((idle_children == 0))); RSS <= 10 MB," \
  "$(verdict $((idle_rss <= 10240)))"
