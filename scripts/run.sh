#!/usr/bin/env bash
# The library's main job: builds it (installing what is missing) and runs the
# example program, which shows the error functions on a real handle.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qorldap_install_deps

dir=build/run
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORLDAP_BUILD_TESTS=OFF
cmake --build "$dir" -j "$(nproc)"
"$dir/examples/errors_demo"
