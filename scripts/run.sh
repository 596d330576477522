#!/usr/bin/env bash
# Installs what is missing, builds lumaglot and starts the server on
# 127.0.0.1:41289. Arguments are passed to lumaglot (for example --token).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DLUMAGLOT_TESTS=OFF >/dev/null
cmake --build build --target lumaglot -j"$(nproc)"
exec build/app/lumaglot "$@"
