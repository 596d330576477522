#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice: in the
# normal build and with AddressSanitizer and UndefinedBehaviorSanitizer; runs
# the concurrent parts under ThreadSanitizer; then fuzzes the readers of
# outside bytes for about a minute; then builds the Debian package, checks it
# with lintian, installs it (as root), checks what it installed and purges it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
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

# Only the concurrent batch test, the connection handler (whose request task
# sends from the task pool while the serial queue owns the socket) and the
# Apertium session's pipelines under overlapping calls, faults and idle
# release, in their own targets: ThreadSanitizer builds are slow. The fifteen-second deadline
# test adds nothing here. -Wno-tsan: Asio's reference counts use fences that
# the sanitizer cannot model, and g++ warns about each one.
echo "== thread sanitizer: concurrent batches, connections and session pipelines"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMAGLOT_WERROR=$werror \
  -DLUMAGLOT_SANITIZE=thread -DCMAKE_CXX_FLAGS=-Wno-tsan >/dev/null
cmake --build build-tsan -j"$jobs" --target service_concurrency_tests apertium_concurrency_tests http_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/service/tsan_suppressions.txt" \
  ctest --test-dir build-tsan -R '^Concurrency\.|ConnectionHandler' -E 'Product' \
  --output-on-failure -j"$jobs"

# A bounded libFuzzer run of the three readers of outside bytes (HTTP
# requests, JSON request bodies, native-message frames), all at once; a crash
# or a broken invariant fails the script. New inputs go to the build folder,
# never into the seed corpus.
echo "== fuzzing the HTTP parser, the JSON readers and the native frame reader"
FUZZ_BUILD_JOBS=$jobs fuzz/run.sh 60

# The Debian package as a user gets it: built from this checkout (the program
# only, in Release), checked by lintian, installed with apt, checked from the
# installed files alone (a browser included), then purged. Installing needs
# root: CI runs as root on a disposable machine.
echo "== packaging: build the .deb, lintian, install, check, purge"
LUMAGLOT_PACKAGE_JOBS=$jobs scripts/package.sh
version=$(sed -n 's/^project(lumaglot VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
deb=./dist/lumaglot_${version}_$(dpkg --print-architecture).deb
# The overrides and their reasons: debian/lumaglot.lintian-overrides.
lintian --fail-on error --display-info "$deb"
if [ "$(id -u)" -ne 0 ]; then
  echo "packaging: SKIPPED installing and purging $deb: that needs root (run this script as root on a disposable machine)"
elif dpkg-query -W -f='${Status}' lumaglot 2>/dev/null | grep -q 'install ok installed'; then
  echo "packaging: SKIPPED installing and purging $deb: lumaglot is installed on this machine already, and the check would purge it"
else
  files=$(mktemp)
  purge_lumaglot() { DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq lumaglot >/dev/null; }
  trap 'purge_lumaglot; rm -f "$files"' EXIT
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
  dpkg -L lumaglot >"$files"
  python3 tests/scripts/installed_package_test.py
  python3 tests/e2e/installed_extension_test.py
  purge_lumaglot
  trap 'rm -f "$files"' EXIT
  # Every file is gone; a folder may stay only while another package owns it.
  left=0
  while IFS= read -r path; do
    if [ -d "$path" ] && [ ! -L "$path" ]; then
      dpkg-query -S "$path" >/dev/null 2>&1 && continue
      [ -n "$(ls -A "$path")" ] && continue
    elif [ ! -e "$path" ] && [ ! -L "$path" ]; then
      continue
    fi
    echo "packaging: left after purge: $path" >&2
    left=1
  done <"$files"
  [ $left -eq 0 ] || exit 1
  echo "packaging: purge removed all $(wc -l <"$files") paths"
fi
