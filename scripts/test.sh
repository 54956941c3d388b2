#!/usr/bin/env bash
# Builds the library and runs the tests: a plain build, a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and a ThreadSanitizer
# build for the tests that run threads (any sanitizer finding fails); the
# plain build's TLS tests run again under restrictive OpenSSL policies.
# Installs what is missing first. Usage: scripts/test.sh [plain|sanitize|thread]...
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
qorldap_install_deps

jobs=$(nproc)
builds=("$@")
[ ${#builds[@]} -eq 0 ] && builds=(plain sanitize thread)

# The plain build goes through Unix Makefiles, the others through Ninja, so
# that both generators stay working.
for b in "${builds[@]}"; do
    case "$b" in
        plain) generator="Unix Makefiles"; flags=() ;;
        sanitize) generator=Ninja; flags=(-DQORLDAP_SANITIZE=address,undefined -DQORLDAP_CHECK_INVARIANTS=ON) ;;
        thread) generator=Ninja; flags=(-DQORLDAP_SANITIZE=thread -DQORLDAP_TESTS_THREADS_ONLY=ON) ;;
        *) echo "unknown build $b" >&2; exit 2 ;;
    esac
    dir="build/ci-$b"
    echo "=== $b build ($generator) ==="
    # A build directory made earlier with the other generator is made anew.
    if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "CMAKE_GENERATOR:INTERNAL=$generator" "$dir/CMakeCache.txt"; then
        rm -rf "$dir"
    fi
    cmake -S . -B "$dir" -G "$generator" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORLDAP_WERROR=ON \
        -DQORLDAP_BUILD_BENCH=ON -DQORLDAP_REQUIRE_TEST_PEERS=ON "${flags[@]}"
    cmake --build "$dir" -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
    # The tests that make TLS connections once more under each restrictive
    # OpenSSL policy that distributions ship (tests/tls-policies): they pass,
    # or skip a case the policy removes and say which line removed it.
    if [ "$b" = plain ]; then
        for policy in tests/tls-policies/*.cnf; do
            echo "=== $b build, the TLS tests under $policy ==="
            OPENSSL_CONF="$PWD/$policy" ctest --test-dir "$dir" -L tls -j "$jobs" --output-on-failure --timeout 600
        done
    fi
done
