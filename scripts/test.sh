#!/usr/bin/env bash
# Builds the library and runs every test twice: a plain build, and a build
# with AddressSanitizer and UndefinedBehaviorSanitizer (any finding fails).
# Installs what is missing first. Usage: scripts/test.sh [plain|sanitize]...
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qorldap_install_deps

jobs=$(nproc)
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(plain sanitize)

for b in "${builds[@]}"; do
    case "$b" in
        plain) flags=() ;;
        sanitize) flags=(-DQORLDAP_SANITIZE=address,undefined) ;;
        *) echo "unknown build $b" >&2; exit 2 ;;
    esac
    dir="build/ci-$b"
    echo "=== $b build ==="
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORLDAP_WERROR=ON \
        -DQORLDAP_BUILD_BENCH=ON "${flags[@]}"
    cmake --build "$dir" -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
done
