#!/usr/bin/env bash
# Real pages translated as a page translator would send them, three ways
# (bench/pages/pages.py says how): (a) text pieces with auto detection, (b)
# html blocks with the page's language given, (c) the blocks' plain text
# whole. Prints per page the texts sent, wall time, peak PSS and processes of
# the server, and chrF of (a) and (b) against (c).
#
# Pages: man pages in Spanish, French, Portuguese and Italian turned into HTML
# by groff (the manpages-* packages), and the HTML of the Python policy that
# python3 ships. Each page and way gets a fresh server on a free loopback
# port, stopped (with its pipelines) before the next; the time target's
# (b) and (c) run request by request in turn on one more server per page.
#
# Targets: (b) within 1.1x of (c) in wall time and within 0.5 chrF of (c);
# 0 failed texts; the Spanish man(1) page into English in mode (a) at a peak
# of at most 1 GB PSS and 120 processes.
#
# Usage: bench/pages/run.sh      JOBS limits the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/../.."

. bench/lib.sh
scripts/setup.sh groff manpages-es manpages-fr manpages-pt manpages-it
bench_build lumaglot
bench_begin

pages=(
  "man.1-es:es:en:groff:/usr/share/man/es/man1/man.1.gz"
  "ls.1-es:es:en:groff:/usr/share/man/es/man1/ls.1.gz"
  "man.1-fr:fr:es:groff:/usr/share/man/fr/man1/man.1.gz"
  "man.1-pt:pt:es:groff:/usr/share/man/pt/man1/man.1.gz"
  "man.1-it:it:es:groff:/usr/share/man/it/man1/man.1.gz"
  "python-policy:en:es:html:/usr/share/doc/python3/python-policy.html"
)
python3 bench/pages/pages.py prepare "$bench_work" "${pages[@]}"

# Stops one server and everything below it, by pid.
stop_server() {  # name
  local pid=${bench_pid_of[$1]} all
  all=("$pid" $(bench_descendants "$pid"))
  kill "${all[@]}" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for pid in "${all[@]}"; do
    while bench_running "$pid"; do sleep 0.05; done
  done
}

for spec in "${pages[@]}"; do
  name=${spec%%:*}
  for way in a b c; do
    echo "== $name ($way)" >&2
    bench_free_port port
    bench_start "$name-$way" env -u QUORVANE_BRIDGE_TOKEN "$bench_build/app/lumaglot" --port "$port"
    bench_wait_listening "$name-$way" "$port"
    python3 bench/pages/pages.py run "$bench_work" "$name" "$way" "$port" "${bench_pid_of[$name-$way]}"
    stop_server "$name-$way"
  done
  echo "== $name ((b) and (c) in turn)" >&2
  bench_free_port port
  bench_start "$name-time" env -u QUORVANE_BRIDGE_TOKEN "$bench_build/app/lumaglot" --port "$port"
  bench_wait_listening "$name-time" "$port"
  python3 bench/pages/pages.py time "$bench_work" "$name" "$port"
  stop_server "$name-time"
done
echo
python3 bench/pages/pages.py report "$bench_work"
