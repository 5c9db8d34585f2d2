#!/usr/bin/env bash
# Builds vellum (optimised) and starts it on its embedded default configuration.
set -euo pipefail
cd "$(dirname "$0")"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DENABLE_BENCHMARKS=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target vellum >/dev/null
exec ./build/apps/vellum "$@"
