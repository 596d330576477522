#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, then fuzzes all three at once, each for the
# given number of seconds (60 by default), or only the targets named:
#
#   fuzz/run.sh [seconds [target...]]
#
#   http_request   parseHTTPRequest, any bytes as a connection's buffer
#   payload        decodeTranslateRequest and decodeNativeRequest, any bytes as a body
#   native_frame   readNativeMessage, a byte stream through a pipe in short reads,
#                  then decodeNativeRequest on each message
#
# Each target starts from its seed corpus fuzz/corpus/<target>/, which is only
# read. Whatever a run makes stays in the build folder, under
# <build>/fuzz-run/<target>/: corpus/ (new inputs, kept for the next run),
# worker-<n>.log, and crash-*, timeout-*, oom-* or leak-* for a failing input.
# A crash, a sanitizer report, a broken invariant, a timeout or running out of
# memory fails the script, naming the target. Replay a failing input with
#   <build>/fuzz/<target>_fuzzer <build>/fuzz-run/<target>/crash-...
#
# Environment:
#   FUZZ_WORKERS=n            processes per target (default 1); they share the
#                             target's corpus, each reloading what the others find
#   FUZZ_WORKERS_<target>=n   the same for one target (FUZZ_WORKERS_native_frame=4)
#   FUZZ_BUILD=dir            the build folder (default build-fuzz)
#   FUZZ_BUILD_JOBS=n         parallel compile jobs (default: all processors)
#
# To make a long run's corpus the seed corpus, minimise it into a fresh folder:
#   <build>/fuzz/<target>_fuzzer -merge=1 <fresh> <build>/fuzz-run/<target>/corpus
# and put <fresh>'s files in fuzz/corpus/<target>/ in place of the old seeds
# (run the merge with the old seeds as a second input folder to keep what they
# cover).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${FUZZ_BUILD:-build-fuzz}
targets=(http_request payload native_frame)
if [ $# -gt 1 ]; then
  for target in "${@:2}"; do
    case " ${targets[*]} " in
      *" $target "*) ;;
      *) echo "fuzz/run.sh: no target $target (${targets[*]})" >&2; exit 2 ;;
    esac
  done
  targets=("${@:2}")
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMAGLOT_FUZZ=ON -DLUMAGLOT_TESTS=OFF -DLUMAGLOT_BENCH=OFF >/dev/null
cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-$(nproc)}" \
  --target "${targets[@]/%/_fuzzer}"

# Per target: the longest input (the HTTP head limit plus a partial empty
# line and a body must fit) and a dictionary. The JSON readers get inputs
# long enough to nest past the depth limit many times over and to be wide,
# and a ceiling on what one input may allocate (the rate stays high: most
# inputs stay short).
options_for() {
  case $1 in
    http_request) echo "-max_len=20000 -dict=fuzz/http.dict" ;;
    payload) echo "-max_len=65536 -malloc_limit_mb=64 -dict=fuzz/payload.dict" ;;
    native_frame) echo "-max_len=16384 -malloc_limit_mb=64 -dict=fuzz/native_frame.dict" ;;
  esac
}

workers_for() {
  local name="FUZZ_WORKERS_$1"
  echo "${!name:-${FUZZ_WORKERS:-1}}"
}

declare -A pids
for target in "${targets[@]}"; do
  out="$build/fuzz-run/$target"
  mkdir -p "$out/corpus"
  rm -f "$out"/worker-*.log
  for ((n = 1; n <= $(workers_for "$target"); n++)); do
    # shellcheck disable=SC2046 # the options are words
    "$build/fuzz/${target}_fuzzer" $(options_for "$target") -max_total_time="$seconds" \
      -timeout=10 -print_final_stats=1 -artifact_prefix="$out/" \
      "$out/corpus" "fuzz/corpus/$target" >"$out/worker-$n.log" 2>&1 &
    pids[$target]+=" $!"
  done
done

failed=()
for target in "${targets[@]}"; do
  status=0
  for pid in ${pids[$target]}; do
    wait "$pid" || status=$?
  done
  out="$build/fuzz-run/$target"
  executions=$(awk '/^stat::number_of_executed_units:/ {sum += $2} END {print sum + 0}' "$out"/worker-*.log)
  echo "$target: $executions executions in ${seconds}s by $(workers_for "$target") worker(s)," \
    "corpus $(find "$out/corpus" -type f | wc -l) inputs"
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    echo "FAILED: $target (exit status $status); logs and inputs in $out" >&2
    grep -h -E -A20 '^(invariant broken|==[0-9]+== ?ERROR|SUMMARY|.*runtime error)' "$out"/worker-*.log \
      | head -60 >&2 || true
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
