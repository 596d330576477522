#!/usr/bin/env bash
# Installs the Debian packages lumaglot needs for one role, only those that
# are missing. Uses sudo when not run as root.
#
#   scripts/setup.sh [run|test|package] [PACKAGE...]
#
#   run      build lumaglot and translate: compiler, libraries, Apertium and
#            the language pairs (what ./scripts/run.sh needs)
#   test     all of run, plus the test toolchain: GoogleTest, clang for the
#            fuzzers, Chromium, Firefox ESR and Valgrind's manual for the
#            browser tests (what ./scripts/test.sh needs); the default
#   package  build the .deb: compiler, libraries, debhelper, lintian (what
#            ./scripts/package.sh needs; no Apertium, no browsers)
#
# Extra package names may follow (the benchmarks add their own).
set -euo pipefail

role=test
case ${1:-} in
  run|test|package) role=$1; shift ;;
esac

build=(
  build-essential cmake g++ pkg-config python3
  libasio-dev nlohmann-json3-dev libcld2-dev libicu-dev lttoolbox-dev
)
# The pairs the package depends on (the defaults en<->es, en<->ca) and those it
# recommends; debian/control names the same two lists.
pairs=(
  apertium lttoolbox apertium-eng-spa apertium-eng-cat
  # Pairs that connect French, Portuguese, Italian, Galician, Romanian and
  # Occitan to Spanish or Catalan (and Galician to English).
  apertium-fr-es apertium-es-pt apertium-spa-ita apertium-es-gl apertium-es-ro apertium-oc-es
  apertium-spa-cat apertium-fra-cat apertium-por-cat apertium-cat-ita apertium-en-gl
)

case $role in
  run) packages=("${build[@]}" "${pairs[@]}") ;;
  test)
    packages=("${build[@]}" "${pairs[@]}"
      clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev
      chromium
      firefox-esr valgrind groff  # the extension's tests: Firefox, real pages (Valgrind's manual, man pages through groff -Thtml)
    ) ;;
  package)
    # openssl signs the Chromium package of the extension; man-db and
    # systemd check the man page and the unit.
    packages=("${build[@]}" debhelper dpkg-dev fakeroot lintian openssl man-db systemd) ;;
esac
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing ($role): ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
