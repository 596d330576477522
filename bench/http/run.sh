#!/usr/bin/env bash
# lumaglot's HTTP front end on loopback, measured in one run against two
# references started by this script:
#  - nginx (one worker process, keepalive off) serving a static JSON body as
#    large as lumaglot's health reply: wrk on lumaglot's GET /health and
#    OPTIONS /translate (with an extension Origin) at 16 and 64 connections,
#    requests/s as a ratio to nginx, and p99 latency;
#  - Debian's Apertium HTTP server, apertium-apy, with only the eng-spa mode,
#    once with its defaults and once with -j 4 (four server processes, one
#    pipeline each): POST /translate en->es under four loads, 1 or 20
#    sentences per request at 1 or 16 connections, requests/s and sentences/s
#    as ratios to apertium-apy measured in the same round;
#  - the engine's bare session latency (bench/http/session_latency: one warm
#    session, no HTTP, cache or batch logic) against lumaglot's p50 at one
#    sentence per request and 1 connection.
#  - the same twenty sentences with inline tags as format "html", 20 per
#    request at 16 connections, against the text figure of the same round.
# Every lumaglot figure is also shown with LUMAGLOT_PIPELINES=1 (one
# pipeline per session), so that a gain can be told from the design.
#
# Fair terms for the translation loads: the same sentences
# (bench/http/sentences.txt) in the same order, the same wrk settings (threads,
# duration, a 10 s timeout, Connection: close, the same Origin), one server
# measured at a time, side by side in each round. One sentence per request
# takes the file's sentences in turn; twenty per request sends all of them:
# lumaglot as the JSON list "texts", apertium-apy as one q with the sentences
# on separate lines (it has no batch form; its pipeline translates the lines
# in one pass), as plain text (format=txt) without unknown-word marks
# (markUnknown=no), as lumaglot translates. Sentences/s is requests/s times
# sentences per request; an answer that is not a 200 counts as an error.
# apertium-apy listens on 127.0.0.1 only (bench/http/apy_loopback.py).
#
# Targets: ratio to nginx >= 0.9 at 64 connections; 1 sentence at 16
# connections and 20 sentences at 16 connections >= 5x apertium-apy -j 4;
# 20 sentences at 1 connection >= 3x apertium-apy with defaults; p50 at 1
# sentence and 1 connection <= bare session p50 + 1 ms; html >= 0.9x text.
#
# Usage: bench/http/run.sh [seconds per wrk run, default 10]
# ROUNDS sets how often the side-by-side runs repeat (default 3); JOBS limits
# the build's parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/../.."

duration=${1:-10}
rounds=${ROUNDS:-3}
origin="chrome-extension://benchabcdefghijklmnopabcdefghijk"
sentences=bench/http/sentences.txt
# Debian's interpreter: apertium-apy's modules are installed for it.
debian_python=/usr/bin/python3

. bench/lib.sh
scripts/setup.sh wrk nginx-light apertium-apy
bench_build lumaglot session_latency
build=$bench_build
# Every process started here, and theirs (apertium-apy's forked servers and
# pipelines), is stopped by pid when the script ends.
bench_begin
work=$bench_work

listens_on_loopback_only() {  # port
  local addresses
  addresses=$(ss -Hltn "sport = :$1" | awk '{ print $4 }')
  if [ -z "$addresses" ] || grep -qv '^127\.0\.0\.1:' <<<"$addresses"; then
    echo "port $1 is not bound to 127.0.0.1 only: $addresses" >&2
    return 1
  fi
}

# One request with Python's client; prints the body, fails unless the status
# is the expected one.
fetch() {  # port method path expected-status [body [content-type]]
  python3 - "$@" <<'EOF'
import http.client, sys
port, method, path, expected = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
body = sys.argv[5].encode() if len(sys.argv) > 5 else None
content_type = sys.argv[6] if len(sys.argv) > 6 else "application/json"
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
headers = {"Content-Type": content_type} if body else {}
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

# Runs wrk and sets rps, p50, p99 (ms) and errors (socket errors, timeouts
# included, plus answers that are not 2xx or 3xx).
run_wrk() {  # url connections [lua script [timeout]]
  local url=$1 connections=$2 script=${3:-} timeout=${4:-2s} threads out
  threads=$((connections < 4 ? connections : 4))
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" --timeout "$timeout" --latency \
    ${script:+-s "$script"} "$url")
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$out")")
  p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  errors=$(awk '/Socket errors:/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 }
                /Non-2xx or 3xx responses:/ { n += $5 }
                END { print n + 0 }' <<<"$out")
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > 0 ? a / b : 0) }'; }

bench_free_port lumaglot_port
bench_free_port lumaglot1_port
bench_free_port nginx_port
bench_free_port apy_port
bench_free_port apy4_port

echo "== starting lumaglot on 127.0.0.1:$lumaglot_port, and with LUMAGLOT_PIPELINES=1 on 127.0.0.1:$lumaglot1_port" >&2
bench_start lumaglot env -u QUORVANE_BRIDGE_TOKEN -u LUMAGLOT_PIPELINES \
  "$build/app/lumaglot" --port "$lumaglot_port"
bench_start lumaglot1 env -u QUORVANE_BRIDGE_TOKEN LUMAGLOT_PIPELINES=1 \
  "$build/app/lumaglot" --port "$lumaglot1_port"
bench_wait_listening lumaglot "$lumaglot_port"
bench_wait_listening lumaglot1 "$lumaglot1_port"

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
bench_start nginx nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log"
bench_wait_listening nginx "$nginx_port"
fetch "$nginx_port" GET /health 200 >/dev/null

# apertium-apy serves every mode below the directory it is given: this one
# holds only eng-spa's.
mkdir -p "$work/apy-modes/modes"
cp /usr/share/apertium/modes/eng-spa.mode "$work/apy-modes/modes/"
echo "== starting apertium-apy on 127.0.0.1:$apy_port, and with -j 4 on 127.0.0.1:$apy4_port" >&2
bench_start apy "$debian_python" bench/http/apy_loopback.py -p "$apy_port" "$work/apy-modes"
bench_start apy4 "$debian_python" bench/http/apy_loopback.py -j 4 -p "$apy4_port" "$work/apy-modes"
bench_wait_listening apy "$apy_port"
bench_wait_listening apy4 "$apy4_port"
listens_on_loopback_only "$apy_port"
listens_on_loopback_only "$apy4_port"

cat >"$work/options.lua" <<EOF
wrk.method = "OPTIONS"
wrk.headers["Origin"] = "$origin"
wrk.headers["Access-Control-Request-Method"] = "POST"
EOF

# The request bodies, and a wrk script per server kind and sentences per
# request: one body sends it every time, several are taken in turn.
python3 - "$sentences" "$work" "$origin" <<'EOF'
import json, sys, urllib.parse
path, work, origin = sys.argv[1:4]
sentences = [line.strip() for line in open(path, encoding="utf-8") if line.strip()]

def lumaglot_body(texts):
    return json.dumps({"texts": texts, "from": "en", "to": "es"}, ensure_ascii=False)

def apy_body(texts):
    return urllib.parse.urlencode({"langpair": "eng|spa", "q": "\n".join(texts),
                                   "format": "txt", "markUnknown": "no"})

def lua_string(text):
    return '"' + "".join(c if 32 <= ord(c) < 127 and c not in '"\\' else "\\%d" % ord(c)
                         for c in text.encode("utf-8").decode("latin-1")) + '"'

def tagged(sentence):
    """The sentence with inline markup as a page has it: its second word in
    <b>, its fourth and fifth in a link with attributes."""
    words = [w.replace("&", "&amp;").replace("<", "&lt;") for w in sentence.split(" ")]
    if len(words) > 1:
        words[1] = f"<b>{words[1]}</b>"
    if len(words) > 4:
        words[3] = f'<a href="#s" title="a &gt; b">{words[3]}'
        words[4] = f"{words[4]}</a>"
    return " ".join(words)

def lumaglot_html_body(texts):
    return json.dumps({"texts": [tagged(t) for t in texts], "from": "en", "to": "es", "format": "html"},
                      ensure_ascii=False)

kinds = {"lumaglot": (lumaglot_body, "application/json"),
         "lumaglot-html": (lumaglot_html_body, "application/json"),
         "apy": (apy_body, "application/x-www-form-urlencoded")}
for kind, (make_body, content_type) in kinds.items():
    for per_request in (1, 20):
        bodies = ([make_body([s]) for s in sentences] if per_request == 1
                  else [make_body(sentences[:per_request])])
        with open(f"{work}/{kind}-{per_request}.body", "w", encoding="utf-8") as f:
            f.write(bodies[0])
        lines = ['wrk.method = "POST"',
                 f'wrk.headers["Content-Type"] = "{content_type}"',
                 f'wrk.headers["Origin"] = "{origin}"',
                 'wrk.headers["Connection"] = "close"']
        if len(bodies) == 1:
            lines.append(f"wrk.body = {lua_string(bodies[0])}")
        else:
            lines.append("local bodies = {" + ",\n".join(lua_string(b) for b in bodies) + "}")
            lines += ["local i = 0",
                      "request = function()",
                      "  i = i % #bodies + 1",
                      "  return wrk.format(nil, nil, nil, bodies[i])",
                      "end"]
        with open(f"{work}/{kind}-{per_request}.lua", "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
EOF

# Every server answers the twenty sentences before it is measured: lumaglot
# with a 200 and twenty translations, apertium-apy with a 200 and twenty
# translated lines.
check_answers() {  # label port kind
  fetch "$2" POST /translate 200 "$(cat "$work/$3-20.body")" \
    "$([ "$3" = apy ] && echo application/x-www-form-urlencoded || echo application/json)" \
    >"$work/answer.json"
  python3 - "$1" "$3" "$work/answer.json" "$sentences" <<'EOF'
import json, sys
label, kind, answer, path = sys.argv[1:5]
sentences = [line.strip() for line in open(path, encoding="utf-8") if line.strip()][:20]
reply = json.load(open(answer, encoding="utf-8"))
if kind == "apy":
    if reply.get("responseStatus") != 200:
        sys.exit(f"{label}: {reply}")
    translations = reply["responseData"]["translatedText"].strip("\n").split("\n")
else:
    translations = reply["translations"]
if kind == "lumaglot-html":
    # Each translation holds the sentence's tags once.
    for translation in translations:
        for tag in ("<b>", "</b>", '<a href="#s" title="a &gt; b">', "</a>"):
            if translation.count(tag) != 1:
                sys.exit(f"{label}: {translation!r} does not hold {tag} once")
if len(translations) != len(sentences) or translations == sentences:
    sys.exit(f"{label}: no translation of the {len(sentences)} sentences: {reply}")
print(f"  {label:<22} {sentences[0]!r} -> {translations[0]!r}, ... "
      f"{sentences[-1]!r} -> {translations[-1]!r}")
EOF
}
echo "== answers to the twenty sentences" >&2
check_answers lumaglot "$lumaglot_port" lumaglot >&2
check_answers "lumaglot html" "$lumaglot_port" lumaglot-html >&2
check_answers "lumaglot P=1" "$lumaglot1_port" lumaglot >&2
check_answers apertium-apy "$apy_port" apy >&2
check_answers "apertium-apy -j 4" "$apy4_port" apy >&2

# The translation servers' rows: label, port, kind, LUMAGLOT_PIPELINES for
# the bare session (lumaglot only).
servers=(lumaglot lumaglot1 apy apy4)
declare -A server_label=([lumaglot]="lumaglot" [lumaglot1]="lumaglot P=1"
                         [apy]="apertium-apy" [apy4]="apertium-apy -j 4")
declare -A server_port=([lumaglot]=$lumaglot_port [lumaglot1]=$lumaglot1_port
                        [apy]=$apy_port [apy4]=$apy4_port)
declare -A server_kind=([lumaglot]=lumaglot [lumaglot1]=lumaglot [apy]=apy [apy4]=apy)
loads=("1 1" "1 16" "20 1" "20 16")  # sentences per request, connections

# Pipelines start on first use: every process of every server gets work
# before the rounds.
echo "== warming up" >&2
saved_duration=$duration
duration=2
for server in "${servers[@]}"; do
  run_wrk "http://127.0.0.1:${server_port[$server]}/translate" 16 \
    "$work/${server_kind[$server]}-20.lua" 10s
done
run_wrk "http://127.0.0.1:$lumaglot_port/translate" 16 "$work/lumaglot-html-20.lua" 10s
duration=$saved_duration

bare_latency() {  # LUMAGLOT_PIPELINES value, or empty for the default
  local out
  if [ -n "$1" ]; then
    out=$(LUMAGLOT_PIPELINES=$1 "$build/bench/http/session_latency" en es "@$sentences" 1000)
  else
    out=$(env -u LUMAGLOT_PIPELINES "$build/bench/http/session_latency" en es "@$sentences" 1000)
  fi
  sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p' <<<"$out"
}

# Machines are noisy: everything runs side by side in each round, a ratio is
# taken within a round, and the tables show medians over the rounds.
results="$work/results"
: >"$results"
declare -A round_rps=() round_p50=()
for round in $(seq "$rounds"); do
  echo "== round $round of $rounds" >&2
  for connections in 16 64; do
    run_wrk "http://127.0.0.1:$nginx_port/health" "$connections"
    nginx_rps=$rps
    echo "H $connections nginx-health $rps 1 $p99 $errors" >>"$results"
    run_wrk "http://127.0.0.1:$lumaglot_port/health" "$connections"
    echo "H $connections lumaglot-health $rps $(ratio "$rps" "$nginx_rps") $p99 $errors" >>"$results"
    run_wrk "http://127.0.0.1:$lumaglot_port/translate" "$connections" "$work/options.lua"
    echo "H $connections lumaglot-options $rps $(ratio "$rps" "$nginx_rps") $p99 $errors" >>"$results"
  done
  for load in "${loads[@]}"; do
    read -r per_request connections <<<"$load"
    round_rps=()
    for server in "${servers[@]}"; do
      run_wrk "http://127.0.0.1:${server_port[$server]}/translate" "$connections" \
        "$work/${server_kind[$server]}-$per_request.lua" 10s
      round_rps[$server]=$rps
      echo "T $per_request/$connections $server $rps $p50 $p99 $errors" >>"$results"
      if [ "$per_request/$connections" = 1/1 ]; then round_p50[$server]=$p50; fi
    done
    if [ "$per_request/$connections" = 1/1 ]; then
      for server in lumaglot lumaglot1; do
        bare=$(bare_latency "$([ "$server" = lumaglot1 ] && echo 1 || true)")
        echo "B $server $bare $(awk -v a="${round_p50[$server]}" -v b="$bare" 'BEGIN { print a - b }')" >>"$results"
      done
    fi
    for server in lumaglot lumaglot1; do
      echo "R $per_request/$connections $server $(ratio "${round_rps[$server]}" "${round_rps[apy]}")" \
        "$(ratio "${round_rps[$server]}" "${round_rps[apy4]}")" >>"$results"
    done
    if [ "$per_request/$connections" = 20/16 ]; then
      # The same sentences with inline tags, as html fragments, right after
      # the text load they are compared with.
      run_wrk "http://127.0.0.1:$lumaglot_port/translate" 16 "$work/lumaglot-html-20.lua" 10s
      echo "X 20/16 lumaglot-html $rps $p50 $p99 $errors $(ratio "$rps" "${round_rps[lumaglot]}")" >>"$results"
    fi
  done
done

median_of_lines() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2];
                                      else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
median() {  # record-type key target column
  awk -v r="$1" -v c="$2" -v t="$3" -v k="$4" '$1 == r && $2 == c && $3 == t { print $k }' "$results" |
    median_of_lines
}
error_sum() {  # record-type key target column
  awk -v r="$1" -v c="$2" -v t="$3" -v k="$4" '$1 == r && $2 == c && $3 == t { n += $k } END { print n + 0 }' "$results"
}

echo
echo "wrk ${duration} s per run, $rounds rounds (medians); $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "GET /health and OPTIONS /translate against nginx (health body $health_bytes bytes)"
printf '%-6s %-28s %10s %7s %9s %7s\n' conns target 'req/s' ratio 'p99 ms' errors
ratio64_min=
for connections in 16 64; do
  for target in nginx-health lumaglot-health lumaglot-options; do
    case $target in
      nginx-health) label="nginx GET /health" ;;
      lumaglot-health) label="lumaglot GET /health" ;;
      lumaglot-options) label="lumaglot OPTIONS /translate" ;;
    esac
    r=$(median H "$connections" "$target" 5)
    printf '%-6s %-28s %10.0f %7.2f %9.3f %7s\n' "$connections" "$label" \
      "$(median H "$connections" "$target" 4)" "$r" "$(median H "$connections" "$target" 6)" \
      "$(error_sum H "$connections" "$target" 7)"
    if [ "$connections" = 64 ] && [ "$target" != nginx-health ]; then
      ratio64_min=$(awk -v r="$r" -v m="${ratio64_min:-$r}" 'BEGIN { print (r < m ? r : m) }')
    fi
  done
done

echo
echo "POST /translate en->es ($sentences), Connection: close; ratios of requests/s to apertium-apy (apy) and apertium-apy -j 4 (apy-j4) in the same round"
printf '%-24s %-18s %8s %11s %9s %9s %7s %7s %7s\n' load server 'req/s' 'sentences/s' 'p50 ms' 'p99 ms' errors '/apy' '/apy-j4'
for load in "${loads[@]}"; do
  read -r per_request connections <<<"$load"
  key="$per_request/$connections"
  label="$per_request sentence$([ "$per_request" = 1 ] || echo s), $connections conn$([ "$connections" = 1 ] || echo s)"
  for server in "${servers[@]}"; do
    r=$(median T "$key" "$server" 4)
    ratios=("" "")
    if [ "${server_kind[$server]}" = lumaglot ]; then
      ratios=("$(median R "$key" "$server" 4)" "$(median R "$key" "$server" 5)")
      ratios=("$(printf '%.2f' "${ratios[0]}")" "$(printf '%.2f' "${ratios[1]}")")
    fi
    printf '%-24s %-18s %8.1f %11.1f %9.2f %9.2f %7s %7s %7s\n' "$label" "${server_label[$server]}" \
      "$r" "$(awk -v r="$r" -v n="$per_request" 'BEGIN { print r * n }')" \
      "$(median T "$key" "$server" 5)" "$(median T "$key" "$server" 6)" \
      "$(error_sum T "$key" "$server" 7)" "${ratios[0]}" "${ratios[1]}"
    label=""
  done
done
echo
for server in lumaglot lumaglot1; do
  bare_p50=$(awk -v s="$server" '$1 == "B" && $2 == s { print $3 }' "$results" | median_of_lines)
  overhead=$(awk -v s="$server" '$1 == "B" && $2 == s { print $4 }' "$results" | median_of_lines)
  printf '%-14s 1 sentence, 1 connection: p50 %.2f ms, bare session p50 %.2f ms (same sentences, no HTTP), overhead %+.2f ms\n' \
    "${server_label[$server]}" "$(median T 1/1 "$server" 5)" "$bare_p50" "$overhead"
  if [ "$server" = lumaglot ]; then main_overhead=$overhead; else p1_overhead=$overhead; fi
done

echo
echo "POST /translate en->es, 20 sentences, 16 connections: the same sentences with inline tags (<b>, <a href title>) as format html, against text in the same round"
printf '%-24s %8s %11s %9s %9s %7s %7s\n' server 'req/s' 'sentences/s' 'p50 ms' 'p99 ms' errors '/text'
html_rps=$(median X 20/16 lumaglot-html 4)
html_ratio=$(median X 20/16 lumaglot-html 8)
printf '%-24s %8.1f %11.1f %9.2f %9.2f %7s %7.2f\n' "lumaglot html" "$html_rps" \
  "$(awk -v r="$html_rps" 'BEGIN { print r * 20 }')" "$(median X 20/16 lumaglot-html 5)" \
  "$(median X 20/16 lumaglot-html 6)" "$(error_sum X 20/16 lumaglot-html 7)" "$html_ratio"

target() {  # description value limit comparison(ge|le) unit [P=1 value]
  awk -v d="$1" -v v="$2" -v l="$3" -v c="$4" -v u="$5" -v p="${6:-}" 'BEGIN {
    met = (c == "ge" ? v >= l : v <= l)
    printf "target %s: %.2f%s, %s", d, v, u, (met ? "met" : "NOT met")
    if (p != "") printf " (P=1: %.2f%s)", p, u
    printf "\n" }'
}
echo
target "ratio to nginx >= 0.90 at 64 connections (lowest of health, OPTIONS)" "$ratio64_min" 0.9 ge ""
target "1 sentence, 16 connections >= 5x apertium-apy -j 4" \
  "$(median R 1/16 lumaglot 5)" 5 ge x "$(median R 1/16 lumaglot1 5)"
target "20 sentences, 16 connections >= 5x apertium-apy -j 4" \
  "$(median R 20/16 lumaglot 5)" 5 ge x "$(median R 20/16 lumaglot1 5)"
target "20 sentences, 1 connection >= 3x apertium-apy" \
  "$(median R 20/1 lumaglot 4)" 3 ge x "$(median R 20/1 lumaglot1 4)"
target "1 sentence, 1 connection p50 <= bare session + 1 ms" "$main_overhead" 1 le " ms" "$p1_overhead"
target "20 sentences, 16 connections as html >= 0.90x the same as text" "$html_ratio" 0.9 ge x
