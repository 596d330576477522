#!/usr/bin/env bash
# Installs what is missing, builds lumaglot and starts the server on
# 127.0.0.1:41289. Arguments are passed to lumaglot (for example --token).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
# A build folder of its own, with every option it relies on: the test
# script's builds (build*, with warnings as errors) never reach this one.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DLUMAGLOT_TESTS=OFF -DLUMAGLOT_WERROR=OFF \
  -DLUMAGLOT_SANITIZE= -DLUMAGLOT_FUZZ=OFF >/dev/null
cmake --build build-release --target lumaglot -j"$(nproc)"
exec build-release/app/lumaglot "$@"
