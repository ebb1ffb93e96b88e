#!/usr/bin/env bash
# Builds the program and starts it. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target Veltrano
exec ./build/app/Veltrano "$@"
