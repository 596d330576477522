#!/usr/bin/env bash
# Installs the Debian packages lumaglot needs, only those that are missing.
# Uses sudo when not run as root. Extra package names may be passed as
# arguments (the benchmark adds its own).
set -euo pipefail

packages=(
  build-essential cmake g++ clang libclang-rt-14-dev pkg-config python3
  libasio-dev nlohmann-json3-dev libcld2-dev libicu-dev
  googletest libgtest-dev libgmock-dev
  apertium lttoolbox lttoolbox-dev apertium-eng-spa apertium-eng-cat
  # Pairs that connect French, Portuguese, Italian, Galician, Romanian and
  # Occitan to Spanish or Catalan (and Galician to English).
  apertium-fr-es apertium-es-pt apertium-spa-ita apertium-es-gl apertium-es-ro apertium-oc-es
  apertium-spa-cat apertium-fra-cat apertium-por-cat apertium-cat-ita apertium-en-gl
  chromium
  firefox-esr valgrind  # the extension's tests: Firefox, and a real page (Valgrind's manual)
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
