#!/usr/bin/env bash
# Lists and adds Apertium language pairs. The pairs lumaglot knows are those of
# its compiled-in catalogue, apertium/apertium-pairs.tsv (mode<TAB>package); a
# package is added with apt-get (through sudo when not run as root), and the
# server sees its modes from the next request on.
#
# Usage:
#   scripts/pairs.sh list                  every pair package: installed or available, with its modes
#   scripts/pairs.sh installed             only the installed ones
#   scripts/pairs.sh available             only the ones that could be installed
#   scripts/pairs.sh add PACKAGE...        install pair packages, e.g. apertium-eo-es
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
catalogue="$here/../apertium/apertium-pairs.tsv"

usage() {
  sed -n 's/^#   //p' "$0" >&2
  exit 2
}

is_installed() {  # package
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# package<TAB>its modes, space-separated, one line per package, sorted.
packages() {
  grep -v '^#' "$catalogue" |
    awk -F'\t' '{ modes[$2] = ($2 in modes) ? modes[$2] " " $1 : $1 }
                END { for (p in modes) print p "\t" modes[p] }' | LC_ALL=C sort
}

list() {  # all | installed | available
  local package modes state
  while IFS=$'\t' read -r package modes; do
    if is_installed "$package"; then state=installed; else state=available; fi
    [ "$1" = all ] || [ "$1" = "$state" ] || continue
    printf '%-10s %-20s %s\n' "$state" "$package" "$modes"
  done < <(packages)
}

add() {  # package...
  [ $# -gt 0 ] || usage
  local package missing=()
  for package in "$@"; do
    if ! cut -f2 "$catalogue" | grep -qx -- "$package"; then
      echo "pairs: $package is not a pair package of the catalogue (apertium/apertium-pairs.tsv);" \
        "'scripts/pairs.sh available' lists them" >&2
      exit 1
    fi
    if is_installed "$package"; then
      echo "pairs: $package is already installed" >&2
    else
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

case "${1:-}" in
  list) list all ;;
  installed | available) list "$1" ;;
  add) shift; add "$@" ;;
  *) usage ;;
esac
