#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in the
# normal build and with AddressSanitizer and UndefinedBehaviorSanitizer; runs
# the concurrent parts under ThreadSanitizer; then fuzzes the HTTP request
# parser for about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

echo "== layering: every include points down"
python3 scripts/check-layering.py
werror=ON

run_build() {  # directory, extra cmake arguments...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMAGLOT_WERROR=$werror -DLUMAGLOT_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

echo "== normal build"
run_build build
echo "== address and undefined-behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_build build-asan -DLUMAGLOT_SANITIZE=address,undefined

# Only the concurrent batch test and the connection handler (whose request task
# sends from the task pool while the serial queue owns the socket), in their
# own targets: ThreadSanitizer builds are slow. The fifteen-second deadline
# test adds nothing here. -Wno-tsan: Asio's reference counts use fences that
# the sanitizer cannot model, and g++ warns about each one.
echo "== thread sanitizer: concurrent batches and connections"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMAGLOT_WERROR=$werror \
  -DLUMAGLOT_SANITIZE=thread -DCMAKE_CXX_FLAGS=-Wno-tsan >/dev/null
cmake --build build-tsan -j"$jobs" --target service_concurrency_tests http_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/service/tsan_suppressions.txt" \
  ctest --test-dir build-tsan -R '^Concurrency\.|ConnectionHandler' -E 'Product' \
  --output-on-failure -j"$jobs"

# A bounded libFuzzer run of the HTTP request parser; a crash or a broken
# invariant fails the script. New inputs go to the build folder, never into
# the seed corpus.
echo "== fuzzing the HTTP request parser"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMAGLOT_FUZZ=ON -DLUMAGLOT_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target http_request_fuzzer
mkdir -p build-fuzz/corpus
build-fuzz/fuzz/http_request_fuzzer -max_total_time=60 -max_len=20000 -dict=fuzz/http.dict \
  -artifact_prefix=build-fuzz/ -print_final_stats=1 build-fuzz/corpus fuzz/corpus
