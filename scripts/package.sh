#!/usr/bin/env bash
# Builds the Debian package from this checkout with Debian's own tools
# (dpkg-buildpackage, debhelper) and leaves it as
# dist/lumaglot_<version>_<arch>.deb. Installs its build dependencies first
# (scripts/setup.sh package).
#
#   scripts/package.sh
#
# The version is CMakeLists.txt's project version, the one `lumaglot
# --version` prints; debian/changelog is written from it for each build.
#
# LUMAGLOT_EXTENSION_KEY names the RSA private key (PEM) that signs the
# Chromium package of the extension (default
# ~/.config/lumaglot-packaging/extension-key.pem, made once when missing).
# Only the key that belongs to extension/manifest.json's "key" gives the
# packed extension its fixed ID; see debian/README.source.
# LUMAGLOT_PACKAGE_JOBS: parallel compile jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
scripts/setup.sh package

version=$(sed -n 's/^project(lumaglot VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "package: no project version in CMakeLists.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
jobs=${LUMAGLOT_PACKAGE_JOBS:-$(nproc)}

key=${LUMAGLOT_EXTENSION_KEY:-${XDG_CONFIG_HOME:-$HOME/.config}/lumaglot-packaging/extension-key.pem}
if [ ! -s "$key" ]; then
  mkdir -p "$(dirname "$key")"
  (umask 077; openssl genrsa -out "$key" 2048 2>/dev/null)
  echo "package: made a new extension signing key, $key: keep it, the packed" >&2
  echo "  extension's ID comes from it (see debian/README.source)" >&2
fi
key=$(realpath "$key")

# A copy of the checkout's files (tracked, and new ones not ignored), so that
# neither the build nor dpkg-buildpackage's results in the parent folder
# touch the checkout.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
tree="$stage/lumaglot-$version"
mkdir "$tree"
if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$repo" ls-files -z --cached --others --exclude-standard |
    (cd "$repo" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$repo" --null -T - -cf - | tar -C "$tree" -xf -
  commit=$(git -C "$repo" rev-parse --short HEAD)
  date=$(git -C "$repo" log -1 --format=%cD)
else
  tar -C "$repo" --exclude='./build*' --exclude=./dist -cf - . | tar -C "$tree" -xf -
  commit=unknown
  date=$(date -R)
fi

cat >"$tree/debian/changelog" <<CHANGELOG
lumaglot ($version) unstable; urgency=medium

  * lumaglot $version, built from commit $commit.

 -- lumaglot developers <maintainers@lumaglot.io>  $date
CHANGELOG

(cd "$tree" &&
  LUMAGLOT_EXTENSION_KEY=$key DEB_BUILD_OPTIONS="nocheck noddebs terse parallel=$jobs" \
    dpkg-buildpackage -b -us -uc)

mkdir -p dist
deb="lumaglot_${version}_${arch}.deb"
cp "$stage/$deb" "dist/$deb"
echo "package: dist/$deb" >&2
