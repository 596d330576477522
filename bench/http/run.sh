#!/usr/bin/env bash
# lumaglot's HTTP front end on loopback, measured in one run against nginx as
# the reference:
#  - wrk on GET /health and OPTIONS /translate (with an extension Origin) at 16
#    and 64 connections, beside nginx (one worker process, keepalive off)
#    serving a static JSON body as large as lumaglot's health reply:
#    requests/s as a ratio to nginx, and p99 latency;
#  - POST /translate of one short sentence en->es at 1 connection: p50 latency
#    against the engine's bare session latency (bench/http/session_latency).
# Targets: ratio >= 0.8 at 64 connections; POST p50 <= bare p50 + 1 ms.
#
# Usage: bench/http/run.sh [seconds per wrk run, default 10]
# ROUNDS sets how often the side-by-side runs repeat (default 3); JOBS limits
# the build's parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/../.."

duration=${1:-10}
rounds=${ROUNDS:-3}
jobs=${JOBS:-$(nproc)}
build=build-bench
origin="chrome-extension://benchabcdefghijklmnopabcdefghijk"
sentence="The weather is nice today."

scripts/setup.sh wrk nginx-light
echo "== building lumaglot (Release) in $build" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLUMAGLOT_TESTS=OFF -DLUMAGLOT_BENCH=ON >/dev/null
cmake --build "$build" --target lumaglot session_latency -j"$jobs" >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {  # port
  local i
  for i in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# One request with Python's client; prints the body, fails unless the status
# is the expected one.
fetch() {  # port method path expected-status [body]
  python3 - "$@" <<'EOF'
import http.client, sys
port, method, path, expected = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
body = sys.argv[5].encode() if len(sys.argv) > 5 else None
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
headers = {"Content-Type": "application/json"} if body else {}
c.request(method, path, body=body, headers=headers)
r = c.getresponse()
data = r.read()
if r.status != expected:
    sys.exit(f"{method} {path}: status {r.status}, expected {expected}: {data[:200]!r}")
sys.stdout.buffer.write(data)
EOF
}

to_ms() {  # a wrk duration such as 812.00us, 1.25ms or 1.02s
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /m$/) { sub(/m$/, "", v); printf "%.3f", v * 60000 }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else printf "?" }'
}

# Runs wrk and sets rps, p50, p99 (ms) and errors (socket errors plus
# answers that are not 2xx or 3xx).
run_wrk() {  # url connections [lua script]
  local url=$1 connections=$2 script=${3:-} threads out
  threads=$((connections < 4 ? connections : 4))
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --latency ${script:+-s "$script"} "$url")
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  errors=$(awk '/Socket errors:/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 }
                /Non-2xx or 3xx responses:/ { n += $5 }
                END { print n + 0 }' <<<"$out")
}

lumaglot_port=$(free_port)
nginx_port=$(free_port)
while [ "$nginx_port" = "$lumaglot_port" ]; do nginx_port=$(free_port); done

echo "== starting lumaglot on 127.0.0.1:$lumaglot_port" >&2
env -u QUORVANE_BRIDGE_TOKEN "$build/app/lumaglot" --port "$lumaglot_port" 2>"$work/lumaglot.err" &
pids+=($!)
wait_for_port "$lumaglot_port"

# nginx serves lumaglot's own health body, so both answers carry the same
# number of body bytes. The worker may run as nobody: everything is readable.
mkdir -p "$work/www" "$work/tmp"
fetch "$lumaglot_port" GET /health 200 >"$work/www/health"
chmod -R a+rX "$work"
health_bytes=$(stat -c %s "$work/www/health")
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { }
  default_type "application/json; charset=utf-8";
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
EOF
echo "== starting nginx on 127.0.0.1:$nginx_port" >&2
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
pids+=($!)
wait_for_port "$nginx_port"
fetch "$nginx_port" GET /health 200 >/dev/null

cat >"$work/options.lua" <<EOF
wrk.method = "OPTIONS"
wrk.headers["Origin"] = "$origin"
wrk.headers["Access-Control-Request-Method"] = "POST"
EOF
body="{\"texts\":[\"$sentence\"],\"from\":\"en\",\"to\":\"es\"}"
cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.headers["Origin"] = "$origin"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$body'
EOF

# Machines are noisy: the three targets run side by side in each round, the
# ratio is taken within a round, and the table shows medians over the rounds.
results="$work/results"
: >"$results"
for round in $(seq "$rounds"); do
  for connections in 16 64; do
    run_wrk "http://127.0.0.1:$nginx_port/health" "$connections"
    nginx_rps=$rps
    echo "$connections nginx-health $rps 1 $p99 $errors" >>"$results"
    run_wrk "http://127.0.0.1:$lumaglot_port/health" "$connections"
    echo "$connections lumaglot-health $rps $(awk -v a="$rps" -v b="$nginx_rps" 'BEGIN { print a / b }') $p99 $errors" >>"$results"
    run_wrk "http://127.0.0.1:$lumaglot_port/translate" "$connections" "$work/options.lua"
    echo "$connections lumaglot-options $rps $(awk -v a="$rps" -v b="$nginx_rps" 'BEGIN { print a / b }') $p99 $errors" >>"$results"
  done
done

median() {  # connections target column
  awk -v c="$1" -v t="$2" -v k="$3" '$1 == c && $2 == t { print $k }' "$results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo
echo "wrk ${duration} s per run, $rounds rounds (medians); health body $health_bytes bytes;" \
  "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-6s %-28s %10s %7s %9s %7s\n' conns target 'req/s' ratio 'p99 ms' errors
ratio64_min=
for connections in 16 64; do
  for target in nginx-health lumaglot-health lumaglot-options; do
    case $target in
      nginx-health) label="nginx GET /health" ;;
      lumaglot-health) label="lumaglot GET /health" ;;
      lumaglot-options) label="lumaglot OPTIONS /translate" ;;
    esac
    ratio=$(median "$connections" "$target" 4)
    errors=$(awk -v c="$connections" -v t="$target" '$1 == c && $2 == t { n += $6 } END { print n + 0 }' "$results")
    printf '%-6s %-28s %10.0f %7.2f %9.3f %7s\n' "$connections" "$label" \
      "$(median "$connections" "$target" 3)" "$ratio" "$(median "$connections" "$target" 5)" "$errors"
    if [ "$connections" = 64 ] && [ "$target" != nginx-health ]; then
      ratio64_min=$(awk -v r="$ratio" -v m="${ratio64_min:-$ratio}" 'BEGIN { print (r < m ? r : m) }')
    fi
  done
done

echo
echo "POST /translate, one sentence en->es, 1 connection"
fetch "$lumaglot_port" POST /translate 200 "$body" >"$work/translation.json"
echo "  answer: $(cat "$work/translation.json")"
run_wrk "http://127.0.0.1:$lumaglot_port/translate" 1 "$work/post.lua"
post_p50=$p50
post_errors=$errors
bare=$("$build/bench/http/session_latency" en es "$sentence" 1000)
bare_p50=$(sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p' <<<"$bare")
overhead=$(awk -v a="$post_p50" -v b="$bare_p50" 'BEGIN { printf "%.3f", a - b }')
printf '  lumaglot p50 %s ms (p99 %s ms, %.0f req/s, %s errors)\n' "$post_p50" "$p99" "$rps" "$post_errors"
printf '  bare session p50 %s ms (%s)\n' "$bare_p50" "$bare"
printf '  overhead %s ms\n' "$overhead"

echo
awk -v r="$ratio64_min" 'BEGIN { printf "target ratio >= 0.80 at 64 connections: %.2f, %s\n", r, (r >= 0.8 ? "met" : "NOT met") }'
awk -v o="$overhead" 'BEGIN { printf "target POST p50 <= bare + 1 ms: +%.3f ms, %s\n", o, (o <= 1.0 ? "met" : "NOT met") }'
